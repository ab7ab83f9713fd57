/*
 * Turns a session input into a JSON object and back. The visit() overloads list the members of
 * each part a single time; Writer and Reader offer methods of the same names, so the same list
 * drives encodeInput() and decodeInput(). Reading stops in effect at the first failure: the text
 * in `why` is the shared error state of the outer and nested readers. A member added to visit() is
 * from then on required, so entries kept without it no longer decode.
 */
#include "kesl/ocpp/session_input_codec.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"

namespace kesl::session {

namespace {

using config::Fraction;
using config::readNumber;

// The place in this table is the value of InputE, so the order must follow the enumeration. The
// texts are what stored entries contain: a name changed here makes entries written under the old
// one unreadable.
const char* const kKindNames[] = {
    "Authorized",   "Plugged",          "Unplugged",        "ChargingStarted", "ChargingResumed",
    "ChargingStopped", "ChargingEnded", "Withdrawn",        "StatusOnly",      "RemoteStart",
    "RemoteStop",   "TransactionDeAuth", "Availability",    "Reset",           "TransactionId",
    "Other",        "StartAnswered",    "RemoteRefused",    "RemoteAuthorized", "TimeoutCheck",
    "CallEnded",    "Recovered",        "BootDecided",      "Shutdown",        "Reserve",
    "ReservationEnded", "AvailabilityRestored"};
// Compares the count alone: 27 names against AvailabilityRestored at 26. Two names swapped would
// still compile, and a kind added after AvailabilityRestored needs this line changed too.
static_assert(std::size(kKindNames) == static_cast<size_t>(InputE::AvailabilityRestored) + 1,
              "a name for every input kind");

// Matched by place as well, but without a check of the count. A value past the end is written as
// "", which name() then refuses on reading.
const char* const kTakeoverNames[] = {"None", "Lost", "Restored"};

std::string text(const zyl::String& s) { return std::string(s.c_str(), s.length()); }

// Reads the members of one object; the first that does not read is kept in `why`, and every
// read after it is refused.
class Reader {
public:
    // `path` is what stands before a member's name in messages, with its dot: "" for the entry
    // itself, "moment." for the object under "moment".
    Reader(const nlohmann::json& object, std::string& why, const std::string& path)
        : m_object(object), m_why(why), m_path(path) {
        if (!object.is_object()) fail("", "is no object");
    }
    // There is no flag beside the text: an empty `why` means that everything has read so far, also
    // in the readers sharing it.
    bool ok() const { return m_why.empty(); }

    // The pointer leads into the document being read and holds as long as that does. Null means
    // that a failure is already noted, so callers just return.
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
        // Read into a local first, so that `out` keeps its value when the range test fails.
        float read = 0.0f;
        number(key, read);
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused too. 0.0 reads, 1.0 does not.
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
                // The table index becomes the value: "Lost" is found at 1 in kTakeoverNames and
                // gives the enumerator with value 1.
                out = static_cast<E>(i);
                return;
            }
        }
        fail(key, "names no known value");
    }
    // A name as `toText` writes it, read back by `fromText`: a text either does not give back
    // (its value unknown to them) does not read.
    template <typename E>
    void named(const char* key, E (*fromText)(const zyl::String&), const zyl::String& (*toText)(E), E& out) {
        std::string read;
        string(key, read);
        if (!ok()) return;
        const E value = fromText(zyl::String(read.c_str()));
        // The way back is the test, since fromText() has no separate sign for failure here. If it
        // answers an unknown text with some default value, toText() gives that default's name,
        // which differs from what was read.
        if (text(toText(value)) != read) {
            fail(key, "names no known value");
            return;
        }
        out = value;
    }
    void source(const char* key, cp::common::AuthorizedByE& out) {
        named(key, &cp::common::stringToAuthorizedBy, &cp::common::authorizedByToString, out);
    }
    void reason(const char* key, cp::common::StopReasonE& out) {
        named(key, &cp::common::stringToStopReason, &cp::common::stopReasonToString, out);
    }
    void row(const char* key, unsigned long& out) {
        // Read at the 64 bits Writer::row() stores, as the width of unsigned long depends on the
        // platform.
        uint64_t read = 0;
        number(key, read);
        if (ok()) out = static_cast<unsigned long>(read);
    }
    // A member that is an object of its own, its members read by visit()
    template <typename T>
    void object(const char* key, T& out);

private:
    void fail(const std::string& key, const char* what) {
        // A later failure does not replace the first, which is the one worth reporting.
        if (!ok()) return;
        if (!key.empty()) {
            // With path "moment." and key "meter" this gives "moment.meter" in quotes, then for
            // instance "is missing".
            m_why = "\"" + m_path + key + "\" " + what;
        } else if (m_path.empty()) {
            m_why = std::string("the entry ") + what;
        } else {
            // No key means that the object itself is wrong, so the path goes without its last dot:
            // "moment." becomes "moment".
            m_why = "\"" + m_path.substr(0, m_path.size() - 1) + "\" " + what;
        }
    }

    // Both references must outlive the reader; nested readers hold the same `why`.
    const nlohmann::json& m_object;
    std::string& m_why;
    std::string m_path;
};

// Writes the members visit() names.
class Writer {
public:
    // Made an object at once, so that a part without members would still be written as {} and not
    // as null.
    explicit Writer(nlohmann::json& out) : m_out(out) { m_out = nlohmann::json::object(); }
    // The values come as plain references because visit() takes its input non-const for the
    // Reader's sake; nothing here changes them.
    template <typename T>
    void number(const char* key, T& value) {
        m_out[key] = value;
    }
    void fraction(const char* key, float& value) { m_out[key] = value; }
    void flag(const char* key, bool& value) { m_out[key] = value; }
    void string(const char* key, std::string& value) { m_out[key] = value; }
    template <typename E, size_t N>
    void name(const char* key, const char* const (&names)[N], E& value) {
        const size_t i = static_cast<size_t>(value);
        m_out[key] = i < N ? names[i] : "";
    }
    void source(const char* key, cp::common::AuthorizedByE& value) {
        m_out[key] = text(cp::common::authorizedByToString(value));
    }
    void reason(const char* key, cp::common::StopReasonE& value) {
        m_out[key] = text(cp::common::stopReasonToString(value));
    }
    void row(const char* key, unsigned long& value) { m_out[key] = static_cast<uint64_t>(value); }
    template <typename T>
    void object(const char* key, T& value);

private:
    nlohmann::json& m_out;
};

// Every member of each part of an input, once for writing and reading alike.
template <typename V>
void visit(V& v, Moment& m) {
    // The calls in visit() set the order of reading, and so which of several bad members is the
    // one reported. The key texts are the stored format.
    v.number("utcMs", m.utcMs);
    v.number("meter", m.meter);
    v.number("steadyMs", m.steadyMs);
    v.number("sessionWh", m.sessionWh);
    v.fraction("registerFraction", m.registerFraction);
}

// This overload and the next two are reached through object(), which picks them by the type of the
// member.
template <typename V>
void visit(V& v, Authorization& a) {
    v.string("idTag", a.idTag);
    v.source("source", a.source);
    v.flag("sourceName", a.sourceName);
    v.flag("locallyOwned", a.locallyOwned);
    v.number("sinceMs", a.sinceMs);
    v.string("parentIdTag", a.parentIdTag);
}

template <typename V>
void visit(V& v, Transaction& t) {
    v.number("serial", t.serial);
    v.number("id", t.id);
    v.string("idTag", t.idTag);
    v.source("source", t.source);
    v.flag("meterKnown", t.meterKnown);
    v.number("meterStart", t.meterStart);
    v.fraction("meterStartFraction", t.meterStartFraction);
    v.number("openedAt", t.openedAt);
    v.number("startSecond", t.startSecond);
    v.number("startKey", t.startKey);
    v.number("givenUpKey", t.givenUpKey);
    v.row("reportRow", t.reportRow);
    v.row("rowsBefore", t.rowsBefore);
    v.flag("idRecorded", t.idRecorded);
    v.name("takeover", kTakeoverNames, t.takeover);
    v.flag("lastRecordKnown", t.lastRecordKnown);
    v.number("lastRecordMs", t.lastRecordMs);
    v.number("lastRecordMeter", t.lastRecordMeter);
}

template <typename V>
void visit(V& v, PointReport& p) {
    v.flag("read", p.read);
    v.flag("heard", p.heard);
    v.flag("vehicleGone", p.vehicleGone);
    v.flag("charging", p.charging);
    v.flag("authorized", p.authorized);
    v.flag("reportOpen", p.reportOpen);
    v.string("heldTag", p.heldTag);
}

template <typename V>
void visit(V& v, SessionInput& in) {
    v.name("kind", kKindNames, in.kind);
    v.number("connector", in.connector);
    // Nested as an object of its own: {"kind": ..., "moment": {"utcMs": ...}}.
    v.object("moment", in.moment);
    v.flag("hasAuthorization", in.hasAuthorization);
    // Written and required even when hasAuthorization is false, so the shape of an entry does not
    // depend on its flags.
    v.object("authorization", in.authorization);
    v.string("tag", in.tag);
    v.row("reportRow", in.reportRow);
    v.reason("reason", in.reason);
    v.number("serial", in.serial);
    v.number("transactionId", in.transactionId);
    v.number("refusedId", in.refusedId);
    v.flag("cardQueued", in.cardQueued);
    v.flag("notSent", in.notSent);
    v.number("second", in.second);
    v.number("startKey", in.startKey);
    v.number("reservationId", in.reservationId);
    v.string("reservationParent", in.reservationParent);
    v.flag("inoperative", in.inoperative);
    v.flag("pointDeauthorized", in.pointDeauthorized);
    v.flag("startRefused", in.startRefused);
    v.flag("soft", in.soft);
    v.flag("chargeEnded", in.chargeEnded);
    v.flag("restored", in.restored);
    v.object("taken", in.taken);
    v.flag("goesOn", in.goesOn);
    v.flag("vehicleGone", in.vehicleGone);
    v.number("command", in.command);
    v.string("commandText", in.commandText);
    v.number("pointEvent", in.pointEvent);
    v.number("pointStatus", in.pointStatus);
    v.object("point", in.point);
}

// Defined after the visit() overloads, as the two call each other: visit() names an object,
// object() visits its members.
template <typename T>
void Writer::object(const char* key, T& value) {
    // m_out[key] adds a null member, which the inner Writer's constructor turns into an object and
    // then fills in place.
    Writer inner(m_out[key]);
    visit(inner, value);
}

template <typename T>
void Reader::object(const char* key, T& out) {
    // The local hides the method of the same name, hence this->.
    const nlohmann::json* member = this->member(key);
    if (member == nullptr) return;
    // The path grows by one step, from "" to "point.", so a failure deep inside is reported with
    // its full place.
    Reader inner(*member, m_why, m_path + key + ".");
    visit(inner, out);
}

}  // namespace

const char* inputKindName(InputE kind) {
    const size_t i = static_cast<size_t>(kind);
    return i < std::size(kKindNames) ? kKindNames[i] : "";
}

nlohmann::json encodeInput(const SessionInput& in) {
    nlohmann::json out;
    // visit() needs an input it may change, so it gets a copy of the const one.
    SessionInput copy = in;
    Writer writer(out);
    visit(writer, copy);
    return out;
}

bool decodeInput(const nlohmann::json& entry, SessionInput& out, std::string& why) {
    // Needed before the Reader is made: text left from an earlier call would count as a failure
    // and refuse the first read.
    why.clear();
    // Filled apart from `out`, as a failure midway leaves it half read; it is moved over once the
    // whole entry has read.
    SessionInput in;
    Reader reader(entry, why, "");
    if (reader.ok()) visit(reader, in);
    if (!why.empty()) return false;
    out = std::move(in);
    return true;
}

}  // namespace kesl::session
