#pragma once

#include <vector>

#include "kesl/event/event_base.h"
#include "kesl/event/event_store.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/unique_ptr.h"

// Queue variant: a source creates its receivers; each receiver has its own filter
// and queue and is handed the source's persistent events when created.
// Lock order: source, then receiver. A source and its receivers may be destroyed
// in any order, but not at the same time on different threads.
namespace zyl::event {

using EventFilter = zyl::Function<bool(EventBase&)>;

class EventReceiver;

class EventSource {
public:
    EventSource() = default;
    virtual ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // An empty filter accepts every event.
    zyl::UniquePtr<EventReceiver> createReceiver(EventFilter filter = EventFilter());
    // Copies the event into every receiver; false only for a null event.
    bool emit(zyl::UniquePtr<EventBase> event);
    void releaseReceiver(EventReceiver* receiver);

private:
    zyl::Mutex m_lock;
    detail::PersistentStore m_persistent;
    std::vector<EventReceiver*> m_receivers;
};

class EventReceiver {
public:
    virtual ~EventReceiver();
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // True when the event was queued or replaced a queued one.
    bool push(zyl::UniquePtr<EventBase> event);
    // The oldest queued event, or empty.
    zyl::Optional<zyl::UniquePtr<EventBase>> receive();
    // Called after each queued event, with the receiver's lock held: it may wake a waiting
    // consumer but must not call back into the receiver.
    void setOnPush(zyl::Function<void()> onPush);

private:
    friend class EventSource;
    explicit EventReceiver(EventFilter filter) : m_filter(std::move(filter)) {}

    zyl::Mutex m_lock;
    detail::EventQueue m_queue;
    EventSource* m_source = nullptr;
    EventFilter m_filter;
    zyl::Function<void()> m_onPush;
};

}  // namespace zyl::event
