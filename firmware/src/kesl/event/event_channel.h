#pragma once

#include <map>
#include <set>

#include "kesl/event/event_base.h"
#include "kesl/event/event_queue.h"
#include "kesl/event/event_store.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/unique_ptr.h"

// Channel variant: receivers are owned by their components and subscribe to any
// number of sources, each subscription with a filter kept by the source.
// Lock order: source, then receiver. A source and a receiver subscribed to it may
// be destroyed in any order, but not at the same time on different threads.
namespace zyl::event::channel {

class EventReceiver;

class EventSource {
public:
    EventSource() = default;
    virtual ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // False when the receiver is already subscribed here. An empty filter accepts
    // everything. Stored persistent events are not handed to the new subscriber.
    bool subscribe(EventReceiver& receiver, EventFilter filter = EventFilter());
    // Copies the event into every subscriber whose filter accepts it; false only for null.
    bool emit(zyl::UniquePtr<EventBase> event);
    void releaseReceiver(EventReceiver* receiver);

private:
    zyl::Mutex m_lock;
    detail::PersistentStore m_persistent;
    std::map<EventReceiver*, EventFilter> m_subscriptions;
};

class EventReceiver {
public:
    EventReceiver() = default;
    virtual ~EventReceiver();
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    bool push(zyl::UniquePtr<EventBase> event);
    zyl::Optional<zyl::UniquePtr<EventBase>> receive();
    // Called after each queued event, with the receiver's lock held: it may wake a waiting
    // consumer but must not call back into the receiver.
    void setOnPush(zyl::Function<void()> onPush);

private:
    friend class EventSource;

    zyl::Mutex m_lock;
    detail::EventQueue m_queue;
    std::set<EventSource*> m_sources;
    zyl::Function<void()> m_onPush;
};

}  // namespace zyl::event::channel
