#include "kesl/ws/websocket_port.h"

namespace kesl::ws {

PortSlot<WebsocketPort>& websocketSlot() {
    static PortSlot<WebsocketPort> slot;
    return slot;
}

}  // namespace kesl::ws
