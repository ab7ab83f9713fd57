/*
 * Gives the RFID events their copies and their JSON. clone() lets a source hand separate copies to
 * its receivers, and serialize() builds the message for websocket clients. Added, removed and
 * deleted events have no serialize() of their own and fall back to the base form, which carries
 * just the type number.
 */
#include "kesl/event/rfid_events.h"

#include <nlohmann/json.hpp>

namespace kesl::rfid {

namespace {

// T is the static type of *this in the calling clone(), the concrete class, so the copy keeps the
// derived fields.
template <typename T>
zyl::UniquePtr<zyl::event::EventBase> copyOf(const T& event) {
    return zyl::UniquePtr<zyl::event::EventBase>(new T(event));
}

}  // namespace

nlohmann::json RFIDEventBase::serialize() const {
    return nlohmann::json{{"event", "rfid_event"}, {"rfid_event_type", m_type}};
}

zyl::UniquePtr<zyl::event::EventBase> RFIDCardAddedEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDCardRemovedEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDCardDeletedEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDCardAcceptedEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDCardRejectedEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDReaderStatusEvent::clone() const { return copyOf(*this); }
zyl::UniquePtr<zyl::event::EventBase> RFIDCardPendingEvent::clone() const { return copyOf(*this); }

nlohmann::json RFIDCardAcceptedEvent::serialize() const {
    // Started as an array so that an empty m_cps yields [] and not null.
    nlohmann::json ids = nlohmann::json::array();
    for (const kesl::cp::InternalId& id : m_cps) {
        ids.push_back(id.value());
    }
    nlohmann::json out{{"event", "rfid_card_accepted"}, {"uid", m_uid.c_str()}, {"cp_internal_ids", ids}};
    // An unknown action leaves the key out instead of sending an empty text.
    if (!m_action.empty()) out["action"] = m_action;
    return out;
}

nlohmann::json RFIDCardRejectedEvent::serialize() const {
    return nlohmann::json{{"event", "rfid_card_rejected"}, {"uid", m_uid.c_str()}, {"reason", m_reason.c_str()}};
}

nlohmann::json RFIDReaderStatusEvent::serialize() const {
    // States other than Online are reported as "offline".
    const bool online = m_state.value() == zyl::driver::rfid::RFIDConnectionStateE::Online;
    return nlohmann::json{{"event", "rfid_reader_status"},
                          {"reader_internal_id", m_readerId.value().value()},
                          {"connection_state", online ? "online" : "offline"}};
}

nlohmann::json RFIDCardPendingEvent::serialize() const {
    return nlohmann::json{{"event", "rfid_card_pending"}, {"uid", m_uid.c_str()}};
}

}  // namespace kesl::rfid
