#include "kesl/ocpp/session_input_codec.h"

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"

namespace kesl::session {

namespace {

using config::Fraction;
using config::readNumber;

const char* const kKindNames[] = {
    "Authorized",   "Plugged",          "Unplugged",        "ChargingStarted", "ChargingResumed",
    "ChargingStopped", "ChargingEnded", "Withdrawn",        "StatusOnly",      "RemoteStart",
    "RemoteStop",   "TransactionDeAuth", "Availability",    "Reset",           "TransactionId",
    "Other",        "StartAnswered",    "RemoteRefused",    "RemoteAuthorized", "TimeoutCheck",
    "CallEnded",    "Recovered",        "BootDecided",      "Shutdown",        "Reserve",
    "ReservationEnded", "AvailabilityRestored"};
static_assert(std::size(kKindNames) == static_cast<size_t>(InputE::AvailabilityRestored) + 1,
              "a name for every input kind");

const char* const kTakeoverNames[] = {"None", "Lost", "Restored"};

std::string text(const zyl::String& s) { return std::string(s.c_str(), s.length()); }

// Reads the members of one object; the first that does not read is kept in `why`, and every
// read after it is refused.
class Reader {
public:
    Reader(const nlohmann::json& object, std::string& why, const std::string& path)
        : m_object(object), m_why(why), m_path(path) {
        if (!object.is_object()) fail("", "is no object");
    }
    bool ok() const { return m_why.empty(); }

    const nlohmann::json* member(const char* key) {
        if (!ok()) return nullptr;
        const auto it = m_object.find(key);
        if (it == m_object.end()) {
            fail(key, "is missing");
            return nullptr;
        }
        return &*it;
    }
    template <typename T>
    void number(const char* key, T& out) {
        const nlohmann::json* v = member(key);
        if (v != nullptr && !readNumber(*v, out, Fraction::Refuse)) fail(key, "is no number of its range");
    }
    void fraction(const char* key, float& out) {
        float read = 0.0f;
        number(key, read);
        if (ok() && !(read >= 0.0f && read < 1.0f)) fail(key, "is not in [0, 1)");
        if (ok()) out = read;
    }
    void flag(const char* key, bool& out) {
        const nlohmann::json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_boolean()) {
            fail(key, "is no boolean");
            return;
        }
        out = v->get<bool>();
    }
    void string(const char* key, std::string& out) {
        const nlohmann::json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_string()) {
            fail(key, "is no string");
            return;
        }
        out = v->get<std::string>();
    }
    // One of `names`, by its place in the table.
    template <typename E, size_t N>
    void name(const char* key, const char* const (&names)[N], E& out) {
        std::string read;
        string(key, read);
        if (!ok()) return;
        for (size_t i = 0; i < N; ++i) {
            if (read == names[i]) {
                out = static_cast<E>(i);
                return;
            }
        }
        fail(key, "names no known value");
    }
    void source(const char* key, cp::common::AuthorizedByE& out) {
        std::string read;
        string(key, read);
        if (!ok()) return;
        const cp::common::AuthorizedByE value = cp::common::stringToAuthorizedBy(zyl::String(read.c_str()));
        if (text(cp::common::authorizedByToString(value)) != read) {
            fail(key, "names no known source");
            return;
        }
        out = value;
    }
    void reason(const char* key, cp::common::StopReasonE& out) {
        std::string read;
        string(key, read);
        if (!ok()) return;
        const cp::common::StopReasonE value = cp::common::stringToStopReason(zyl::String(read.c_str()));
        if (text(cp::common::stopReasonToString(value)) != read) {
            fail(key, "names no known stop reason");
            return;
        }
        out = value;
    }
    const nlohmann::json& object(const char* key) {
        static const nlohmann::json none;
        const nlohmann::json* v = member(key);
        return v != nullptr ? *v : none;
    }
    std::string path(const char* key) const { return m_path + key + "."; }

private:
    void fail(const std::string& key, const char* what) {
        if (!ok()) return;
        if (!key.empty()) {
            m_why = "\"" + m_path + key + "\" " + what;
        } else if (m_path.empty()) {
            m_why = std::string("the entry ") + what;
        } else {
            m_why = "\"" + m_path.substr(0, m_path.size() - 1) + "\" " + what;
        }
    }

    const nlohmann::json& m_object;
    std::string& m_why;
    std::string m_path;
};

nlohmann::json encodeMoment(const Moment& m) {
    return {{"utcMs", m.utcMs},
            {"meter", m.meter},
            {"steadyMs", m.steadyMs},
            {"sessionWh", m.sessionWh},
            {"registerFraction", m.registerFraction}};
}

void decodeMoment(Reader& outer, const char* key, Moment& m, std::string& why) {
    Reader r(outer.object(key), why, outer.path(key));
    r.number("utcMs", m.utcMs);
    r.number("meter", m.meter);
    r.number("steadyMs", m.steadyMs);
    r.number("sessionWh", m.sessionWh);
    r.fraction("registerFraction", m.registerFraction);
}

nlohmann::json encodeAuthorization(const Authorization& a) {
    return {{"idTag", a.idTag},
            {"source", text(cp::common::authorizedByToString(a.source))},
            {"sourceName", a.sourceName},
            {"locallyOwned", a.locallyOwned},
            {"sinceMs", a.sinceMs},
            {"parentIdTag", a.parentIdTag}};
}

void decodeAuthorization(Reader& outer, const char* key, Authorization& a, std::string& why) {
    Reader r(outer.object(key), why, outer.path(key));
    r.string("idTag", a.idTag);
    r.source("source", a.source);
    r.flag("sourceName", a.sourceName);
    r.flag("locallyOwned", a.locallyOwned);
    r.number("sinceMs", a.sinceMs);
    r.string("parentIdTag", a.parentIdTag);
}

nlohmann::json encodeTransaction(const Transaction& t) {
    return {{"serial", t.serial},
            {"id", t.id},
            {"idTag", t.idTag},
            {"source", text(cp::common::authorizedByToString(t.source))},
            {"meterKnown", t.meterKnown},
            {"meterStart", t.meterStart},
            {"meterStartFraction", t.meterStartFraction},
            {"openedAt", t.openedAt},
            {"startSecond", t.startSecond},
            {"startKey", t.startKey},
            {"givenUpKey", t.givenUpKey},
            {"reportRow", static_cast<uint64_t>(t.reportRow)},
            {"rowsBefore", static_cast<uint64_t>(t.rowsBefore)},
            {"idRecorded", t.idRecorded},
            {"takeover", kTakeoverNames[static_cast<size_t>(t.takeover)]},
            {"lastRecordKnown", t.lastRecordKnown},
            {"lastRecordMs", t.lastRecordMs},
            {"lastRecordMeter", t.lastRecordMeter}};
}

void decodeRow(Reader& r, const char* key, unsigned long& out) {
    uint64_t row = 0;
    r.number(key, row);
    if (r.ok()) out = static_cast<unsigned long>(row);
}

void decodeTransaction(Reader& outer, const char* key, Transaction& t, std::string& why) {
    Reader r(outer.object(key), why, outer.path(key));
    r.number("serial", t.serial);
    r.number("id", t.id);
    r.string("idTag", t.idTag);
    r.source("source", t.source);
    r.flag("meterKnown", t.meterKnown);
    r.number("meterStart", t.meterStart);
    r.fraction("meterStartFraction", t.meterStartFraction);
    r.number("openedAt", t.openedAt);
    r.number("startSecond", t.startSecond);
    r.number("startKey", t.startKey);
    r.number("givenUpKey", t.givenUpKey);
    decodeRow(r, "reportRow", t.reportRow);
    decodeRow(r, "rowsBefore", t.rowsBefore);
    r.flag("idRecorded", t.idRecorded);
    r.name("takeover", kTakeoverNames, t.takeover);
    r.flag("lastRecordKnown", t.lastRecordKnown);
    r.number("lastRecordMs", t.lastRecordMs);
    r.number("lastRecordMeter", t.lastRecordMeter);
}

nlohmann::json encodePoint(const PointReport& p) {
    return {{"read", p.read},           {"heard", p.heard},           {"vehicleGone", p.vehicleGone},
            {"charging", p.charging},   {"authorized", p.authorized}, {"reportOpen", p.reportOpen},
            {"heldTag", p.heldTag}};
}

void decodePoint(Reader& outer, const char* key, PointReport& p, std::string& why) {
    Reader r(outer.object(key), why, outer.path(key));
    r.flag("read", p.read);
    r.flag("heard", p.heard);
    r.flag("vehicleGone", p.vehicleGone);
    r.flag("charging", p.charging);
    r.flag("authorized", p.authorized);
    r.flag("reportOpen", p.reportOpen);
    r.string("heldTag", p.heldTag);
}

}  // namespace

const char* inputKindName(InputE kind) {
    const size_t i = static_cast<size_t>(kind);
    return i < std::size(kKindNames) ? kKindNames[i] : "";
}

nlohmann::json encodeInput(const SessionInput& in) {
    return {{"kind", inputKindName(in.kind)},
            {"connector", in.connector},
            {"moment", encodeMoment(in.moment)},
            {"hasAuthorization", in.hasAuthorization},
            {"authorization", encodeAuthorization(in.authorization)},
            {"tag", in.tag},
            {"reportRow", static_cast<uint64_t>(in.reportRow)},
            {"reason", text(cp::common::stopReasonToString(in.reason))},
            {"serial", in.serial},
            {"transactionId", in.transactionId},
            {"refusedId", in.refusedId},
            {"cardQueued", in.cardQueued},
            {"notSent", in.notSent},
            {"second", in.second},
            {"startKey", in.startKey},
            {"reservationId", in.reservationId},
            {"reservationParent", in.reservationParent},
            {"inoperative", in.inoperative},
            {"pointDeauthorized", in.pointDeauthorized},
            {"startRefused", in.startRefused},
            {"soft", in.soft},
            {"chargeEnded", in.chargeEnded},
            {"restored", in.restored},
            {"taken", encodeTransaction(in.taken)},
            {"goesOn", in.goesOn},
            {"vehicleGone", in.vehicleGone},
            {"command", in.command},
            {"commandText", in.commandText},
            {"pointEvent", in.pointEvent},
            {"pointStatus", in.pointStatus},
            {"point", encodePoint(in.point)}};
}

bool decodeInput(const nlohmann::json& entry, SessionInput& out, std::string& why) {
    why.clear();
    SessionInput in;
    Reader r(entry, why, "");
    r.name("kind", kKindNames, in.kind);
    r.number("connector", in.connector);
    decodeMoment(r, "moment", in.moment, why);
    r.flag("hasAuthorization", in.hasAuthorization);
    decodeAuthorization(r, "authorization", in.authorization, why);
    r.string("tag", in.tag);
    decodeRow(r, "reportRow", in.reportRow);
    r.reason("reason", in.reason);
    r.number("serial", in.serial);
    r.number("transactionId", in.transactionId);
    r.number("refusedId", in.refusedId);
    r.flag("cardQueued", in.cardQueued);
    r.flag("notSent", in.notSent);
    r.number("second", in.second);
    r.number("startKey", in.startKey);
    r.number("reservationId", in.reservationId);
    r.string("reservationParent", in.reservationParent);
    r.flag("inoperative", in.inoperative);
    r.flag("pointDeauthorized", in.pointDeauthorized);
    r.flag("startRefused", in.startRefused);
    r.flag("soft", in.soft);
    r.flag("chargeEnded", in.chargeEnded);
    r.flag("restored", in.restored);
    decodeTransaction(r, "taken", in.taken, why);
    r.flag("goesOn", in.goesOn);
    r.flag("vehicleGone", in.vehicleGone);
    r.number("command", in.command);
    r.string("commandText", in.commandText);
    r.number("pointEvent", in.pointEvent);
    r.number("pointStatus", in.pointStatus);
    decodePoint(r, "point", in.point, why);
    if (!why.empty()) return false;
    out = std::move(in);
    return true;
}

}  // namespace kesl::session
