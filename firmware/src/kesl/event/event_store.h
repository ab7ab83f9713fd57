#pragma once

#include <cstddef>
#include <deque>

#include "kesl/event/event_base.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/unique_ptr.h"

// Unlocked containers shared by the queue and channel variants; their owners lock.
namespace zyl::event::detail {

// A receiver's queue, oldest first, at most MAX_QUEUED_EVENTS long.
class EventQueue {
public:
    // Replaces the first queued event with the same id (dropping further ones) unless
    // the event keeps duplicates; else appends, dropping the oldest event when full.
    // The event must not be null.
    void push(zyl::UniquePtr<EventBase> event);
    zyl::Optional<zyl::UniquePtr<EventBase>> pop();
    std::size_t size() const { return m_events.size(); }

private:
    std::deque<zyl::UniquePtr<EventBase>> m_events;
    bool m_overflowReported = false;
};

// The latest event of each persistent id (persistent flag exactly 1).
class PersistentStore {
public:
    // Keeps a persistent event, replacing a stored one with the same id; drops others.
    void offer(zyl::UniquePtr<EventBase> event);

    template <typename F>
    void forEach(F&& visit) const {
        for (auto const& event : m_events) {
            visit(*event);
        }
    }

private:
    std::deque<zyl::UniquePtr<EventBase>> m_events;
};

// What handing one event to a source's receivers came to.
struct Delivery {
    bool anyReceiver = false;  // a receiver is registered
    bool taken = false;        // one of them queued the event
};

// The emit of both variants: a null event is refused (false); else, under the source's lock,
// `deliver` hands copies to the receivers and the event is offered to the persistent store.
bool emitEvent(zyl::UniquePtr<EventBase> event, zyl::Mutex& lock, PersistentStore& store,
               zyl::Function<Delivery(EventBase&)> const& deliver);

// The push of both variants: a null event is refused (false); else, under the receiver's lock,
// an event `admit` accepts (empty: every one) is queued and `queued` runs (when set).
bool pushEvent(zyl::UniquePtr<EventBase> event, zyl::Mutex& lock, EventQueue& queue,
               zyl::Function<bool(EventBase&)> const& admit, zyl::Function<void()> const& queued);

// The release of a receiver by a source: a null one is refused; else `release` runs under the
// source's lock.
void releaseReceiver(void const* receiver, zyl::Mutex& lock, zyl::Function<void()> const& release);

}  // namespace zyl::event::detail
