#include "kesl/ws/websocket_port.h"

namespace kesl::ws {

PortSlot<WebsocketPort>& websocketSlot() {
    static PortSlot<WebsocketPort> slot;
    return slot;
}

bool emit(const zyl::event::SerializableEventBase& event) {
    WebsocketPort* websocket = websocketSlot().get();
    return websocket != nullptr && websocket->emit(event);
}

void requestStatusPush() {
    if (WebsocketPort* websocket = websocketSlot().get()) {
        websocket->requestStatusPush();
    }
}

}  // namespace kesl::ws
