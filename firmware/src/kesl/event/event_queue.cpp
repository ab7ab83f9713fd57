/*
 * Delivers events from a source to the receivers it created; the caller owns a receiver, the
 * source keeps a plain pointer. emit() copies an event into the receivers, push() applies the
 * receiver's own filter and queues it, and receive() hands it to the consumer. The back pointer
 * m_source, guarded by the receiver's lock, lets whichever side goes first detach from the other.
 */
#include "kesl/event/event_queue.h"

#include <algorithm>

#include "log/logging.h"

namespace zyl::event {

EventSource::~EventSource() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    for (EventReceiver* receiver : m_receivers) {
        zyl::LockGuard<zyl::Mutex> receiverLock(receiver->m_lock);
        receiver->m_source = nullptr;
    }
    m_receivers.clear();
}

zyl::UniquePtr<EventReceiver> EventSource::createReceiver(EventFilter filter) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    zyl::UniquePtr<EventReceiver> receiver(new EventReceiver(std::move(filter)));
    m_receivers.push_back(receiver.get());
    {
        // Scoped so that the receiver's lock is free again before push below takes it.
        zyl::LockGuard<zyl::Mutex> receiverLock(receiver->m_lock);
        receiver->m_source = this;
    }
    // Still under the source's lock, so no emit can fall between registration and this replay. The
    // events pass the filter, but no callback announces them, as setOnPush cannot have been called
    // yet.
    m_persistent.forEach([&](EventBase const& event) { receiver->push(event.clone()); });
    return receiver;
}

bool EventSource::emit(zyl::UniquePtr<EventBase> event) {
    return detail::emitEvent(std::move(event), m_lock, m_persistent, [this](EventBase& event) {
        detail::Delivery delivery;
        delivery.anyReceiver = !m_receivers.empty();
        for (EventReceiver* receiver : m_receivers) {
            delivery.taken |= receiver->push(event.clone());
        }
        return delivery;
    });
}

void EventSource::releaseReceiver(EventReceiver* receiver) {
    detail::releaseReceiver(receiver, m_lock, [this, receiver] {
        {
            zyl::LockGuard<zyl::Mutex> receiverLock(receiver->m_lock);
            receiver->m_source = nullptr;
        }
        m_receivers.erase(std::remove(m_receivers.begin(), m_receivers.end(), receiver), m_receivers.end());
    });
}

EventReceiver::~EventReceiver() {
    EventSource* source = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        // Read under the lock but used after it is dropped, because releaseReceiver takes the
        // source's lock before this one.
        source = m_source;
    }
    if (source != nullptr) {
        source->releaseReceiver(this);
    }
}

bool EventReceiver::push(zyl::UniquePtr<EventBase> event) {
    auto admit = [this](EventBase& event) {
        // Runs with this receiver's lock held, so a filter must not call back into the receiver.
        if (m_filter && !m_filter(event)) {
            LOG_DEBUG("Event filtered out by receiver filter");
            return false;
        }
        return true;
    };
    return detail::pushEvent(std::move(event), m_lock, m_queue, admit, m_onPush);
}

zyl::Optional<zyl::UniquePtr<EventBase>> EventReceiver::receive() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    return m_queue.pop();
}

void EventReceiver::setOnPush(zyl::Function<void()> onPush) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    m_onPush = std::move(onPush);
}

}  // namespace zyl::event
