/*
 * Defines the events that report RFID cards and readers to the rest of the firmware. They share
 * one event id and differ by a type number, which the derived constructors pass to the base. Their
 * data is given at construction and read through getters; there are no setters. Sources and queues
 * handle them as EventBase and copy them with clone(), and a consumer can tell them apart by
 * rfidEventType() before casting to the concrete class.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/rfid/rfid_device_base.h"
#include "kesl/cp/internal_id.h"
#include "kesl/event/event_base.h"
#include "kesl/rfid/rfid_card.h"
#include "zyl/parameter.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl::rfid {

// Base of the RFID events: id 100, a newer event replaces a queued one, not persistent.
class RFIDEventBase : public zyl::event::SerializableEventBase {
public:
    // The whole family has this id, so in one queue a rejected event, for instance, overwrites an
    // accepted one not yet read, although their types differ.
    static constexpr uint32_t ID = 100;

    // These numbers go out as rfid_event_type in the base JSON, so changing one changes what
    // clients receive. A new event needs a number not yet used here.
    static constexpr uint32_t CARD_ADDED = 1;
    static constexpr uint32_t CARD_REMOVED = 3;
    static constexpr uint32_t CARD_DELETED = 4;
    static constexpr uint32_t CARD_ACCEPTED = 6;
    static constexpr uint32_t CARD_REJECTED = 7;
    static constexpr uint32_t READER_STATUS = 10;
    static constexpr uint32_t CARD_PENDING = 11;

    // The two zeros are keepDuplicates and persistent, in that order.
    explicit RFIDEventBase(uint32_t rfidEventType) : SerializableEventBase(ID, 0, 0), m_type(rfidEventType) {}
    ~RFIDEventBase() override = default;

    // {"event": "rfid_event", "rfid_event_type": type}
    nlohmann::json serialize() const override;
    uint32_t rfidEventType() const { return m_type; }

protected:
    // Protected, so outside code cannot slice an event down to this base; the derived classes'
    // clone() copies through it.
    RFIDEventBase(const RFIDEventBase&) = default;

private:
    uint32_t m_type;
};

// Holds the card data by value, so a queued event does not refer to the caller's object.
class RFIDCardAddedEvent : public RFIDEventBase {
public:
    explicit RFIDCardAddedEvent(const RFIDCardData& card) : RFIDEventBase(CARD_ADDED), m_card(card) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    const RFIDCardData& card() const { return m_card; }

private:
    RFIDCardData m_card;
};

// Carries nothing but its type, so a consumer does not learn from it which card was removed.
class RFIDCardRemovedEvent : public RFIDEventBase {
public:
    RFIDCardRemovedEvent() : RFIDEventBase(CARD_REMOVED) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
};

// The uid is available to consumers in the process but not in the JSON, which is the base form
// {"event": "rfid_event", "rfid_event_type": 4}.
class RFIDCardDeletedEvent : public RFIDEventBase {
public:
    explicit RFIDCardDeletedEvent(zyl::String uid) : RFIDEventBase(CARD_DELETED), m_uid(std::move(uid)) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    const zyl::String& uid() const { return m_uid; }

private:
    zyl::String m_uid;
};

// Its JSON names the event in words and omits type number 6, which stays available through
// rfidEventType().
class RFIDCardAcceptedEvent : public RFIDEventBase {
public:
    // `action`: what the card did on `cps`: "authorized", "pending" (waits for a car) or
    // "withdrawn"; empty when not known.
    explicit RFIDCardAcceptedEvent(zyl::String uid, std::vector<kesl::cp::InternalId> cps = {},
                                   const char* action = "")
        : RFIDEventBase(CARD_ACCEPTED), m_uid(std::move(uid)), m_cps(std::move(cps)), m_action(action) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "rfid_card_accepted", "uid", "cp_internal_ids": [numbers], "action" (when known)}
    nlohmann::json serialize() const override;
    const zyl::String& uid() const { return m_uid; }
    const std::vector<kesl::cp::InternalId>& cps() const { return m_cps; }
    const std::string& action() const { return m_action; }

private:
    zyl::String m_uid;
    std::vector<kesl::cp::InternalId> m_cps;
    // Built from a const char*, which must not be null; the default "" means not known.
    std::string m_action;
};

// The reason is passed on as given; this class does not check it against a list.
class RFIDCardRejectedEvent : public RFIDEventBase {
public:
    RFIDCardRejectedEvent(zyl::String uid, const zyl::String& reason)
        : RFIDEventBase(CARD_REJECTED), m_uid(std::move(uid)), m_reason(reason) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "rfid_card_rejected", "uid", "reason"}
    nlohmann::json serialize() const override;
    const zyl::String& uid() const { return m_uid; }
    const zyl::String& reason() const { return m_reason; }

private:
    zyl::String m_uid;
    zyl::String m_reason;
};

// Shares id 100 with the card events and other readers' events: with two readers, the second
// status replaces the first while that is still unread.
class RFIDReaderStatusEvent : public RFIDEventBase {
public:
    RFIDReaderStatusEvent(kesl::cp::InternalId readerId, zyl::driver::rfid::RFIDConnectionStateE state)
        : RFIDEventBase(READER_STATUS), m_readerId(readerId), m_state(state) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "rfid_reader_status", "reader_internal_id", "connection_state": "online" | "offline"}
    nlohmann::json serialize() const override;
    kesl::cp::InternalId readerId() const { return m_readerId.value(); }
    zyl::driver::rfid::RFIDConnectionStateE state() const { return m_state.value(); }

private:
    zyl::Parameter<kesl::cp::InternalId> m_readerId;
    zyl::Parameter<zyl::driver::rfid::RFIDConnectionStateE> m_state;
};

// Not the same as an accepted event whose action is "pending": this one has its own type, 11, and
// carries the uid alone.
class RFIDCardPendingEvent : public RFIDEventBase {
public:
    explicit RFIDCardPendingEvent(zyl::String uid) : RFIDEventBase(CARD_PENDING), m_uid(std::move(uid)) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "rfid_card_pending", "uid"}
    nlohmann::json serialize() const override;
    const zyl::String& uid() const { return m_uid; }

private:
    zyl::String m_uid;
};

}  // namespace kesl::rfid
