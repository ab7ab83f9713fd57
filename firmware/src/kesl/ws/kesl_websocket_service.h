#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "kesl/event/event_base.h"
#include "kesl/event/event_channel.h"
#include "kesl/ws/websocket_port.h"
#include "zyl/function.h"
#include "zyl/runnable.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl::ws {

// "services"."websocket" of config.json.
struct WebsocketSettings {
    uint16_t port = 25433;
    // The dual-stack wildcard; where IPv6 is off the server falls back to 0.0.0.0.
    std::string bindAddress = "::";
    // Browser Origins allowed to connect; a handshake without Origin is always allowed.
    std::vector<std::string> allowedOrigins;
    size_t maxConnections = 32;
    // Period of the publisher's turns.
    uint32_t publishPeriodMs = 100;
    // The HTTP API's "token" ("services"."http"."token"); empty: none set. With a token a
    // connection that presented it gets the station's pushes and may send button messages, any
    // other one only relays coordination messages; without one a client other than the
    // station itself gets card UIDs masked and its button messages are refused.
    std::string token;

    // Reads the keys present; a key of the wrong kind keeps its default.
    static WebsocketSettings fromServices(nlohmann::json const& services);
};

// Largest message a client may send; raised for a station whose announcement the
// coordination service accepted (a signed sync chunk is about 92 KB).
inline constexpr size_t WS_MAX_MESSAGE_SIZE = 65536;
inline constexpr size_t WS_MAX_STATION_MESSAGE_SIZE = 131072;

class KESLWebsocketServiceImpl;

// The local websocket server: pushes the device status, the charge-point status document and
// the station's events to local clients, republishes their other JSON messages on the
// message channel and relays coordination messages between stations. Its thread
// "WebSocket" runs the connections; the publisher thread drains the event queue and runs the
// station's periodic housekeeping.
//
// Lock order: the service lock comes after every component lock: the status push reads the
// components before it takes it, so components may emit while holding their own locks.
class KESLWebsocketService
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, KESLWebsocketService*), KESLWebsocketService*>,
      public WebsocketPort {
public:
    // Gets a coordination message and the sender's remote address, on the "WebSocket"
    // thread without the service lock; true when the coordination service accepted it.
    using CoordinationHandler = zyl::Function<bool(nlohmann::json const&, zyl::String const&)>;

    // Built on first use with the settings of config.json; installs itself in websocketSlot().
    static KESLWebsocketService& instance();

    // Further instances exist only in tests; they do not install themselves.
    explicit KESLWebsocketService(WebsocketSettings settings);
    ~KESLWebsocketService() override;
    KESLWebsocketService(KESLWebsocketService const&) = delete;
    KESLWebsocketService& operator=(KESLWebsocketService const&) = delete;

    // Starts "WebSocket" and the publisher; false when already running or the start failed.
    // A failed listen is not a failed start: the worker ends and the publisher runs.
    bool start();
    void stop();
    // The publisher runs (started and not stopped).
    bool publisherRunning() const;
    // The listening port, 0 while not listening.
    uint16_t boundPort() const;

    void setCoordinationMessageHandler(CoordinationHandler handler);

    // Queues a copy of the event for the clients; false for an empty pointer.
    template <typename E>
    bool emit(zyl::UniquePtr<E> const& event) {
        return emitEvent(event.get());
    }
    bool emitEvent(zyl::event::EventBase const* event);

    // Coordination sends: to one remote address (announced or not), or to the announced
    // connections (all, or those of one group).
    bool sendCoordinationMessage(zyl::String const& address, nlohmann::json const& message);
    void broadcastCoordinationMessage(nlohmann::json const& message);
    void broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message);
    void broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message);

    // WebsocketPort
    bool emit(zyl::event::SerializableEventBase const& event) override;
    bool subscribe(zyl::event::channel::EventReceiver& receiver, zyl::event::EventFilter filter) override;
    void requestStatusPush() override;

private:
    static void worker(zyl::RunnableBase::Params const* params, KESLWebsocketService* self);

    zyl::UniquePtr<KESLWebsocketServiceImpl> m_impl;
};

}  // namespace kesl::ws
