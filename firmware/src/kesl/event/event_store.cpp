/*
 * Holds the queueing, storing and locking steps that both source and receiver variants share.
 * emitEvent takes the source's lock, lets the caller's function copy the event to receivers, then
 * gives the original to the PersistentStore. pushEvent takes the receiver's lock, asks the filter
 * and fills the EventQueue.
 */
#include "kesl/event/event_store.h"

#include <utility>

#include "log/logging.h"

namespace zyl::event::detail {

void EventQueue::push(zyl::UniquePtr<EventBase> event) {
    // Read now, because event is empty once moved into the queue, while the loop still compares
    // ids.
    uint32_t const id = event->id();
    if (event->keepDuplicates() == 0) {
        bool replaced = false;
        for (auto it = m_events.begin(); it != m_events.end();) {
            // A replacement keeps the old place in the queue: ids 5, 7, 5 plus a new 5 become new
            // 5, 7.
            if ((*it)->id() != id) {
                ++it;
            } else if (!replaced) {
                LOG_DEBUG("Overriding existing event with ID: {}", id);
                *it = std::move(event);
                replaced = true;
                ++it;
            } else {
                LOG_DEBUG("Removing existing event with ID: {}", id);
                it = m_events.erase(it);
            }
        }
        if (replaced) {
            LOG_DEBUG("Event with ID: {} was overridden, not adding to queue", id);
            return;
        }
    }
    // At 1000 events the oldest goes before the new one is added, so the length stays 1000. The
    // flag keeps a lasting overflow from logging a warning per event.
    if (m_events.size() >= MAX_QUEUED_EVENTS) {
        if (!m_overflowReported) {
            LOG_WARN("Event queue full ({} events), dropping the oldest events", MAX_QUEUED_EVENTS);
            m_overflowReported = true;
        }
        m_events.pop_front();
    }
    LOG_DEBUG("Adding new event with ID: {}", id);
    m_events.push_back(std::move(event));
}

zyl::Optional<zyl::UniquePtr<EventBase>> EventQueue::pop() {
    if (m_events.empty()) {
        return {};
    }
    zyl::UniquePtr<EventBase> event = std::move(m_events.front());
    m_events.pop_front();
    // A consumer that caught up to half the limit gets a new warning on the next overflow.
    if (m_events.size() <= MAX_QUEUED_EVENTS / 2) {
        m_overflowReported = false;
    }
    LOG_DEBUG("Received event with ID: {}", event->id());
    return zyl::Optional<zyl::UniquePtr<EventBase>>(std::move(event));
}

void PersistentStore::offer(zyl::UniquePtr<EventBase> event) {
    if (!event) {
        LOG_WARN("Event is null, cannot copy to persistent queue");
        return;
    }
    if (event->persistent() != 1) {
        return;
    }
    // At most one event per id is kept. A replacement takes over the old place, so forEach visits
    // ids in the order they first arrived.
    for (auto& stored : m_events) {
        if (stored->id() == event->id()) {
            stored = std::move(event);
            return;
        }
    }
    m_events.push_back(std::move(event));
}

bool emitEvent(zyl::UniquePtr<EventBase> event, zyl::Mutex& lock, PersistentStore& store,
               zyl::Function<Delivery(EventBase&)> const& deliver) {
    if (!event) {
        LOG_WARN("Cannot emit null event");
        return false;
    }
    LOG_DEBUG("Emitting event: {}", event->id());
    zyl::LockGuard<zyl::Mutex> guard(lock);
    // Receivers are locked inside this call while the source's lock is held, which gives the order
    // source, then receiver.
    const Delivery delivery = deliver(*event);
    if (!delivery.anyReceiver) {
        LOG_DEBUG("No receivers registered, event will not be processed");
    }
    if (!delivery.taken) {
        LOG_DEBUG("No receiver processed the event, it will not be stored");
    }
    // Has to follow the delivery, since it gives away the event that deliver copies from.
    store.offer(std::move(event));
    return true;
}

bool pushEvent(zyl::UniquePtr<EventBase> event, zyl::Mutex& lock, EventQueue& queue,
               zyl::Function<bool(EventBase&)> const& admit, zyl::Function<void()> const& queued) {
    if (!event) {
        LOG_WARN("Cannot push null event");
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(lock);
    if (admit && !admit(*event)) {
        return false;
    }
    LOG_DEBUG("Pushing event with ID: {}", event->id());
    queue.push(std::move(event));
    // Also runs when the event replaced a queued one, so there can be more calls than events to
    // receive.
    if (queued) {
        queued();
    }
    return true;
}

void releaseReceiver(void const* receiver, zyl::Mutex& lock, zyl::Function<void()> const& release) {
    // Checked first because the release functions of both variants dereference the receiver.
    if (receiver == nullptr) {
        LOG_WARN("Cannot destroy null receiver");
        return;
    }
    zyl::LockGuard<zyl::Mutex> guard(lock);
    release();
}

}  // namespace zyl::event::detail
