/*
 * Turns parsed JSON into typed records for the two OCPP services. The small helpers at the top
 * each check one member and write their output only when it passes. Readers of a whole document
 * run every key and value through readEach, which sorts them into entries taken and keys dropped;
 * readers of a single entry fill a local copy and report success. The checks in a reader are
 * chained with &&, so the first one that fails decides.
 */
#include "kesl/ocpp/kept_entries.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"

namespace kesl::kept_entries {

namespace {

using config::Fraction;
using config::readNumber;

// The member `key` of an object entry, when it is there.
const nlohmann::json* member(const nlohmann::json& entry, const char* key) {
    // The pointer returned points into `entry`, so it is good only while that document lives
    // unchanged.
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// An integral member, written as an integer within T's range.
template <typename T>
bool integer(const nlohmann::json& entry, const char* key, T& out) {
    const nlohmann::json* value = member(entry, key);
    return value != nullptr && readNumber(*value, out, Fraction::Refuse);
}

// The register beyond a whole Wh: a number in [0, 1) as a float holds it.
bool fraction(const nlohmann::json& entry, const char* key, float& out) {
    const nlohmann::json* value = member(entry, key);
    float number = 0.0f;
    // The range test is written as a negated "inside" so that a NaN, for which every comparison is
    // false, is refused too. 0.999 passes; 1.0 does not, as it would be another whole Wh.
    if (value == nullptr || !readNumber(*value, number) || !(number >= 0.0f && number < 1.0f)) return false;
    out = number;
    return true;
}

bool text(const nlohmann::json& entry, const char* key, std::string& out) {
    const nlohmann::json* value = member(entry, key);
    if (value == nullptr || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool stopReason(const nlohmann::json& entry, const char* key, cp::common::StopReasonE& out) {
    std::string name;
    if (!text(entry, key, name)) return false;
    const cp::common::StopReasonE reason = cp::common::stringToStopReason(zyl::String(name.c_str()));
    // A name the conversion does not know ends here, which keeps `unknown` out of every record
    // that is read.
    if (reason == cp::common::StopReasonE::unknown) return false;
    out = reason;
    return true;
}

// Each entry of an object document through `read` (its key, its value, the entry to fill).
template <typename Entry, typename Read>
Entries<Entry> readEach(const nlohmann::json& kept, Read read) {
    Entries<Entry> result;
    if (!kept.is_object()) return result;
    // nlohmann's default object is sorted by key as text, so row "10" comes before row "9".
    for (const auto& item : kept.items()) {
        Entry entry;
        // Each item starts from a fresh Entry, so one filled halfway before a check failed is
        // thrown away whole and only its key survives.
        if (read(item.key(), item.value(), entry)) {
            result.taken.push_back(std::move(entry));
        } else {
            result.dropped.push_back(item.key());
        }
    }
    return result;
}

}  // namespace

Entries<Ocpp16UntakenCharge> readOcpp16UntakenCharges(const nlohmann::json& kept) {
    return readEach<Ocpp16UntakenCharge>(
        kept, [](const std::string& key, const nlohmann::json& v, Ocpp16UntakenCharge& out) {
            // The row comes from the key, not the value: {"0": {...}} is dropped however good its
            // members are.
            return config::readNumberText(key, out.row) && out.row != 0 &&
                   integer(v, "connector", out.connector) && text(v, "idTag", out.idTag) &&
                   text(v, "source", out.source) && integer(v, "opened", out.opened) &&
                   integer(v, "meter", out.meter) && fraction(v, "fraction", out.fraction);
        });
}

bool readOcpp16ReportStop(const nlohmann::json& entry, Ocpp16ReportStop& out) {
    // Filled apart from `out`, so a caller's record keeps its old content when a later member
    // fails.
    Ocpp16ReportStop read;
    if (!integer(entry, "row", read.row) || read.row == 0 || !stopReason(entry, "reason", read.reason)) {
        return false;
    }
    out = read;
    return true;
}

bool readOcpp16RefusedReport(const nlohmann::json& entry, Ocpp16RefusedReport& out) {
    Ocpp16RefusedReport read;
    // The id is signed, hence the test for <= 0; it runs only after integer() has set read.id.
    if (!integer(entry, "id", read.id) || read.id <= 0 || !text(entry, "idTag", read.idTag) ||
        !text(entry, "source", read.source) || !integer(entry, "opened", read.opened) ||
        !integer(entry, "second", read.second) || !integer(entry, "meter", read.meter)) {
        return false;
    }
    out = std::move(read);
    return true;
}

Entries<Ocpp201UntakenCharge> readOcpp201UntakenCharges(const nlohmann::json& kept) {
    return readEach<Ocpp201UntakenCharge>(
        kept, [](const std::string& key, const nlohmann::json& v, Ocpp201UntakenCharge& out) {
            // Only the row is held above zero here; `evse` passes with any value that fits an
            // int32_t.
            return config::readNumberText(key, out.row) && out.row != 0 && integer(v, "evse", out.evseId) &&
                   text(v, "idTag", out.idTag) && text(v, "source", out.source) &&
                   integer(v, "opened", out.opened) && integer(v, "meter", out.meter) &&
                   fraction(v, "fraction", out.fraction);
        });
}

Entries<Ocpp201UntakenEnd> readOcpp201UntakenEnds(const nlohmann::json& kept) {
    return readEach<Ocpp201UntakenEnd>(
        kept, [](const std::string& key, const nlohmann::json& v, Ocpp201UntakenEnd& out) {
            // Here the key is the EVSE itself, signed, so "0" and "-1" are both dropped.
            return config::readNumberText(key, out.evseId) && out.evseId > 0 &&
                   stopReason(v, "reason", out.reason) && integer(v, "at", out.at) &&
                   integer(v, "meter", out.meter) && fraction(v, "fraction", out.fraction);
        });
}

}  // namespace kesl::kept_entries
