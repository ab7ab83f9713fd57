// INI files: whatever loads stores to a text that loads as the same document (sections and
// keys compared in sorted order: the file keeps no order).

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/helpers/ini_file.h"

namespace {

// Sorting sections, then the keys in each, gives equal documents equal text: keys b, a and keys a,
// b both dump as a before b.
std::string dump(const ocpp::helpers::IniFile& ini) {
    std::string out;
    std::vector<std::string> sections = ini.sections();
    std::sort(sections.begin(), sections.end());
    for (const std::string& section : sections) {
        out += "[" + section + "]\n";
        std::vector<std::string> keys = ini[section];
        std::sort(keys.begin(), keys.end());
        // Values are compared as their toString() text, so a difference which that text does not
        // show passes unnoticed.
        for (const std::string& key : keys) out += key + "=" + ini.get(section, key).toString() + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path input = kesl::fuzz::scratchDir() / "input.ini";
    const std::filesystem::path stored = kesl::fuzz::scratchDir() / "stored.ini";
    kesl::fuzz::writeFile(input, data, size);

    ocpp::helpers::IniFile ini;
    // A refused input ends the run without a finding; only a document that loaded must survive the
    // round trip.
    if (!ini.load(input.string())) return 0;
    kesl::fuzz::check(ini.store(stored.string()), "loaded document does not store");
    // A separate object, so that entries still held by ini cannot hide a loss in the stored file.
    ocpp::helpers::IniFile back;
    kesl::fuzz::check(back.load(stored.string()), "stored file does not load:", kesl::fuzz::readFile(stored));
    kesl::fuzz::check(dump(back) == dump(ini), "document changed on the round trip:", kesl::fuzz::readFile(stored));
    return 0;
}
