/*
 * Fans events out from a source to its subscribers, over links stored on both sides: the source
 * maps each receiver to a filter, the receiver keeps a set of its sources. emit() filters and
 * copies under the source's lock, push() queues under the receiver's, and the consumer takes
 * events out with receive(). Whichever end is destroyed first removes its pointer from the other.
 */
#include "kesl/event/event_channel.h"

#include <vector>

#include "log/logging.h"

namespace zyl::event::channel {

EventSource::~EventSource() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    for (auto& subscription : m_subscriptions) {
        EventReceiver* receiver = subscription.first;
        zyl::LockGuard<zyl::Mutex> receiverLock(receiver->m_lock);
        receiver->m_sources.erase(this);
    }
    m_subscriptions.clear();
}

bool EventSource::subscribe(EventReceiver& receiver, EventFilter filter) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    if (m_subscriptions.count(&receiver) != 0) {
        LOG_WARN("Receiver already subscribed to this source");
        return false;
    }
    {
        zyl::LockGuard<zyl::Mutex> receiverLock(receiver.m_lock);
        if (!receiver.m_sources.insert(this).second) {
            LOG_WARN("Receiver already has this source registered");
            return false;
        }
    }
    // Stored only after the receiver accepted the link, so a refusal above leaves this map
    // unchanged.
    m_subscriptions.emplace(&receiver, std::move(filter));
    return true;
}

bool EventSource::emit(zyl::UniquePtr<EventBase> event) {
    return detail::emitEvent(std::move(event), m_lock, m_persistent, [this](EventBase& event) {
        detail::Delivery delivery;
        delivery.anyReceiver = !m_subscriptions.empty();
        for (auto& subscription : m_subscriptions) {
            EventFilter const& filter = subscription.second;
            // The filter sees the source's own event, not a copy, so a change it makes reaches
            // subscribers visited later.
            if (filter && !filter(event)) {
                LOG_DEBUG("Event filtered out by receiver filter, not pushing");
                continue;
            }
            // |= does not short-circuit, so push still runs after an earlier receiver has taken
            // the event.
            delivery.taken |= subscription.first->push(event.clone());
        }
        return delivery;
    });
}

void EventSource::releaseReceiver(EventReceiver* receiver) {
    detail::releaseReceiver(receiver, m_lock, [this, receiver] {
        m_subscriptions.erase(receiver);
        zyl::LockGuard<zyl::Mutex> receiverLock(receiver->m_lock);
        receiver->m_sources.erase(this);
    });
}

EventReceiver::~EventReceiver() {
    std::vector<EventSource*> sources;
    {
        // Copy the set and drop this lock first: releaseReceiver locks the source before this
        // receiver, and its erase from m_sources would invalidate a loop over the set itself.
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        sources.assign(m_sources.begin(), m_sources.end());
    }
    for (EventSource* source : sources) {
        source->releaseReceiver(this);
    }
}

bool EventReceiver::push(zyl::UniquePtr<EventBase> event) {
    return detail::pushEvent(std::move(event), m_lock, m_queue, nullptr, m_onPush);
}

zyl::Optional<zyl::UniquePtr<EventBase>> EventReceiver::receive() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    return m_queue.pop();
}

void EventReceiver::setOnPush(zyl::Function<void()> onPush) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    m_onPush = std::move(onPush);
}

}  // namespace zyl::event::channel
