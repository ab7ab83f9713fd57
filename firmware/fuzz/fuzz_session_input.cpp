// A numbered input log's entry as a restart finds it, read as the recovery reads it
// (session_input_codec.h): an entry either reads whole or not at all. One that reads is written
// again as the very same entry (every member, each number the entry's own, never wrapped, cut
// or defaulted), and that reads back as the same input; one that does not names why.

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "kesl/ocpp/session_input_codec.h"
#include "parsers/json.h"

namespace {

using kesl::fuzz::check;
using nlohmann::json;

// An integer as its sign and magnitude.
void integer(const json& v, bool& negative, uint64_t& magnitude) {
    if (v.is_number_unsigned()) {
        negative = false;
        magnitude = v.get<uint64_t>();
        return;
    }
    const int64_t value = v.get<int64_t>();
    negative = value < 0;
    magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Numbers compared by value: an entry may write 3 where the codec writes 3 as unsigned, or 5
// where it writes 5.0
bool sameEntry(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        bool negativeA = false, negativeB = false;
        uint64_t magnitudeA = 0, magnitudeB = 0;
        integer(a, negativeA, magnitudeA);
        integer(b, negativeB, magnitudeB);
        return negativeA == negativeB && magnitudeA == magnitudeB;
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameEntry(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// The members the codec writes: an entry may hold more (a later version's), which it leaves
json ownMembers(const json& entry, const json& written) {
    if (!entry.is_object() || !written.is_object()) return entry;
    json own = json::object();
    for (auto it = written.begin(); it != written.end(); ++it) {
        const auto found = entry.find(it.key());
        if (found != entry.end()) own[it.key()] = ownMembers(*found, *it);
    }
    return own;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (kesl::fuzz::quiet(), true);
    (void)quiet;
    json entry;
    if (zyl::parser::JSON_parse(std::string(reinterpret_cast<const char*>(data), size), entry) != zyl::ErrorE::Ok) {
        return 0;
    }
    kesl::session::SessionInput input;
    std::string why;
    if (!kesl::session::decodeInput(entry, input, why)) {
        check(!why.empty(), "an entry that does not read names why", entry.dump());
        return 0;
    }
    check(why.empty(), "an entry that reads names nothing", why);
    const json written = kesl::session::encodeInput(input);
    check(sameEntry(ownMembers(entry, written), written), "an entry that reads is written again as itself",
          entry.dump() + "\n" + written.dump());
    kesl::session::SessionInput again;
    check(kesl::session::decodeInput(written, again, why), "what is written reads", why);
    check(kesl::session::encodeInput(again) == written, "and reads as the same input", written.dump());
    return 0;
}
