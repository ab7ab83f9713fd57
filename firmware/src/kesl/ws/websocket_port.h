#pragma once

#include "kesl/event/event_base.h"
#include "kesl/event/event_channel.h"
#include "kesl/port_slot.h"

namespace kesl::ws {

// What the hardware components need of the local websocket service, which installs itself
// in websocketSlot(); while the slot is empty events go nowhere and no client message arrives.
class WebsocketPort {
public:
    virtual ~WebsocketPort() = default;

    // Publishes a copy of the event; the service sends its serialize() JSON to every client.
    virtual bool emit(const zyl::event::SerializableEventBase& event) = 0;
    // Subscribes the receiver to the clients' messages, each a WebsocketMessageEvent.
    virtual bool subscribe(zyl::event::channel::EventReceiver& receiver, zyl::event::EventFilter filter) = 0;
    // Asks for a status push (and a housekeeping turn) at the next turn instead of the
    // periodic one. Cheap and callable from any thread.
    virtual void requestStatusPush() = 0;
};

PortSlot<WebsocketPort>& websocketSlot();

// Through the slot: nothing happens while it is empty.
bool emit(const zyl::event::SerializableEventBase& event);
void requestStatusPush();

}  // namespace kesl::ws
