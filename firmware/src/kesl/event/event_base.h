#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "zyl/unique_ptr.h"

namespace zyl::event {

// Base of every in-process event. Events with the same id replace each other in a
// queue unless keepDuplicates is non-zero; persistent == 1 makes a queue source
// keep the latest one for receivers created later.
class EventBase {
public:
    EventBase(uint32_t id, uint32_t keepDuplicates, uint32_t persistent)
        : EventBase(id, keepDuplicates, persistent, false) {}
    virtual ~EventBase() = default;

    // A new owned copy with all fields.
    virtual zyl::UniquePtr<EventBase> clone() const = 0;

    uint32_t id() const { return m_id; }
    uint32_t keepDuplicates() const { return m_keepDuplicates; }
    uint32_t persistent() const { return m_persistent; }
    // True for events derived from SerializableEventBase; test before serialize().
    bool serializable() const { return m_serializable; }

protected:
    EventBase(uint32_t id, uint32_t keepDuplicates, uint32_t persistent, bool serializable)
        : m_id(id),
          m_keepDuplicates(keepDuplicates),
          m_persistent(persistent),
          m_serializable(serializable) {}
    EventBase(const EventBase&) = default;
    EventBase& operator=(const EventBase&) = default;

private:
    uint32_t m_id;
    uint32_t m_keepDuplicates;
    uint32_t m_persistent;
    bool m_serializable;
};

// An event that local websocket clients can receive as JSON.
class SerializableEventBase : public EventBase {
public:
    SerializableEventBase(uint32_t id, uint32_t keepDuplicates, uint32_t persistent)
        : EventBase(id, keepDuplicates, persistent, true) {}

    virtual nlohmann::json serialize() const = 0;

protected:
    SerializableEventBase(const SerializableEventBase&) = default;
    SerializableEventBase& operator=(const SerializableEventBase&) = default;
};

// Most events one receiver holds; a full queue drops its oldest event.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 1000;

}  // namespace zyl::event
