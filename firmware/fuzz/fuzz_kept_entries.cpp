// A file the OCPP services keep in ocpp/ (untaken_charges.json, report_stops.json,
// refused_reports.json, ocpp201-untaken-charges.json, ocpp201-untaken-ends.json) as a restart
// finds it, read as each service reads it (kept_entries.h): every key is taken or left out; a
// taken entry's key is a plain decimal, as std::to_string writes it, and each of its numbers is
// the file's very number (never wrapped, cut or rounded to another integer) within its range, a
// fraction in [0, 1); the by-connector readers likewise for each value. readNumberText agrees
// with an independent reading of every key.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "fuzz_support.h"
#include "kesl/config_safe_load.h"
#include "kesl/ocpp/kept_entries.h"
#include "parsers/json.h"

namespace {

using nlohmann::json;
using namespace kesl::kept_entries;
using kesl::fuzz::check;

// What a key names, read another way: digits with no leading zero, a '-' before them for a
// negative value, within T's range.
template <typename T>
std::optional<T> plainDecimal(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const size_t first = negative ? 1 : 0;
    if (first == text.size() || text.size() - first > 20) return std::nullopt;
    if (text[first] == '0' && (negative || text.size() - first > 1)) return std::nullopt;
    unsigned __int128 value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    using Limits = std::numeric_limits<T>;
    if (negative) {
        if (!Limits::is_signed) return std::nullopt;
        const unsigned __int128 magnitude =
            static_cast<unsigned __int128>(-(static_cast<__int128>(Limits::min())));
        if (value > magnitude) return std::nullopt;
        return static_cast<T>(-static_cast<__int128>(value));
    }
    if (value > static_cast<unsigned __int128>(Limits::max())) return std::nullopt;
    return static_cast<T>(value);
}

template <typename T>
void checkText(const std::string& text) {
    T out = T(42);
    const bool read = kesl::config::readNumberText(text, out);
    const std::optional<T> expected = plainDecimal<T>(text);
    check(read == expected.has_value(),
          "readNumberText took a key the plain reading does not (or refused one):", "\"" + text + "\"");
    check(out == expected.value_or(T(42)), "readNumberText read another number:", "\"" + text + "\"");
}

// The member is an integer written as such, and it is `taken` exactly.
template <typename T>
bool sameInteger(const json& entry, const char* key, T taken) {
    if (!entry.is_object() || !entry.contains(key)) return false;
    const json& value = entry.at(key);
    if (value.is_number_unsigned()) {
        if constexpr (std::is_signed_v<T>) {
            if (taken < 0) return false;
        }
        return value.get<uint64_t>() == static_cast<uint64_t>(taken);
    }
    if (!value.is_number_integer()) return false;
    if constexpr (std::is_unsigned_v<T>) {
        return false;  // a negative number: never a value of T
    } else {
        return value.get<int64_t>() == static_cast<int64_t>(taken);
    }
}

// The member is a number that reads as `taken`, a fraction in [0, 1).
bool sameFraction(const json& entry, const char* key, float taken) {
    if (!entry.is_object() || !entry.contains(key)) return false;
    const json& value = entry.at(key);
    return value.is_number() && taken >= 0.0f && taken < 1.0f && std::fabs(value.get<double>()) < 2.0 &&
           static_cast<float>(value.get<double>()) == taken;
}

bool sameText(const json& entry, const char* key, const std::string& taken) {
    return entry.is_object() && entry.contains(key) && entry.at(key).is_string() &&
           entry.at(key).get<std::string>() == taken;
}

// The entries and the dropped keys share out the document's keys; each taken one is known by
// the key std::to_string makes of its number.
template <typename Entry, typename Key, typename Check>
void checkEntries(const json& document, const Entries<Entry>& read, Key key, Check same, const char* file) {
    const size_t keys = document.is_object() ? document.size() : 0;
    check(read.taken.size() + read.dropped.size() == keys, file,
          "taken and left out do not add up to the keys");
    std::set<std::string> seen;
    for (const std::string& dropped : read.dropped) {
        check(document.contains(dropped), file, "left out a key the file has not: \"" + dropped + "\"");
        check(seen.insert(dropped).second, file, "left out a key twice: \"" + dropped + "\"");
    }
    for (const Entry& entry : read.taken) {
        const std::string name = std::to_string(key(entry));
        check(document.contains(name), file, "took an entry under a key not plainly written: " + name);
        check(seen.insert(name).second, file, "took or left out a key twice: " + name);
        check(same(document.at(name), entry), file,
              "took a value other than the file's: " + document.at(name).dump());
    }
}

void readAll(const json& document) {
    checkEntries(
        document, readOcpp16UntakenCharges(document), [](const Ocpp16UntakenCharge& e) { return e.row; },
        [](const json& v, const Ocpp16UntakenCharge& e) {
            return e.row != 0 && sameInteger(v, "connector", e.connector) && sameText(v, "idTag", e.idTag) &&
                   sameText(v, "source", e.source) && sameInteger(v, "opened", e.opened) &&
                   sameInteger(v, "meter", e.meter) && sameFraction(v, "fraction", e.fraction);
        },
        "untaken_charges.json:");
    checkEntries(
        document, readOcpp201UntakenCharges(document), [](const Ocpp201UntakenCharge& e) { return e.row; },
        [](const json& v, const Ocpp201UntakenCharge& e) {
            return e.row != 0 && sameInteger(v, "evse", e.evseId) && sameText(v, "idTag", e.idTag) &&
                   sameText(v, "source", e.source) && sameInteger(v, "opened", e.opened) &&
                   sameInteger(v, "meter", e.meter) && sameFraction(v, "fraction", e.fraction);
        },
        "ocpp201-untaken-charges.json:");
    checkEntries(
        document, readOcpp201UntakenEnds(document), [](const Ocpp201UntakenEnd& e) { return e.evseId; },
        [](const json& v, const Ocpp201UntakenEnd& e) {
            return e.evseId > 0 && e.reason != kesl::cp::common::StopReasonE::unknown && v.is_object() &&
                   v.contains("reason") && v.at("reason").is_string() && sameInteger(v, "at", e.at) &&
                   sameInteger(v, "meter", e.meter) && sameFraction(v, "fraction", e.fraction);
        },
        "ocpp201-untaken-ends.json:");
    // The files kept by connector: each value is one connector's entry
    const auto byConnector = [](const json& v) {
        Ocpp16ReportStop stop;
        if (readOcpp16ReportStop(v, stop)) {
            check(stop.row != 0 && sameInteger(v, "row", stop.row) &&
                      stop.reason != kesl::cp::common::StopReasonE::unknown,
                  "report_stops.json: took a value other than the file's:", v.dump());
        }
        Ocpp16RefusedReport refused;
        if (readOcpp16RefusedReport(v, refused)) {
            check(refused.id > 0 && sameInteger(v, "id", refused.id) && sameText(v, "idTag", refused.idTag) &&
                      sameText(v, "source", refused.source) && sameInteger(v, "opened", refused.opened) &&
                      sameInteger(v, "second", refused.second) && sameInteger(v, "meter", refused.meter),
                  "refused_reports.json: took a value other than the file's:", v.dump());
        }
    };
    byConnector(document);
    if (document.is_object()) {
        for (const auto& item : document.items()) {
            byConnector(item.value());
            checkText<uint8_t>(item.key());
            checkText<uint32_t>(item.key());
            checkText<uint64_t>(item.key());
            checkText<int32_t>(item.key());
            checkText<int64_t>(item.key());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The input as a key too (short ones: a key is a few digits)
    if (size <= 32) {
        checkText<uint64_t>(text);
        checkText<int32_t>(text);
        checkText<int64_t>(text);
    }
    // Read as the services load their files (the depth bound of JSON_load); a document that does
    // not parse keeps nothing
    json document;
    if (zyl::parser::JSON_parse(text, document) != zyl::ErrorE::Ok) return 0;
    readAll(document);
    return 0;
}
