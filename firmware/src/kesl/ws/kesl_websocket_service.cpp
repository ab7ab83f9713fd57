// The only translation unit that includes websocketpp (its headers are heavy).
#include "kesl/ws/kesl_websocket_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>
#include <utility>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/coordination/message_type.h"
#include "kesl/event/event_queue.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/security/local_access.h"
#include "kesl/security/rate_limiter.h"
#include "kesl/ws/station_status.h"
#include "kesl/ws/websocket_message_event.h"
#include "log/logging.h"
#include "zyl/mutex.h"
#include "zyl/thread.h"

namespace kesl::ws {

namespace {

// One line of the library with an IPv4 client ("[::ffff:10.9.9.9]") by its IPv4 address.
std::string withIpv4Clients(std::string line) {
    for (size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
        const size_t close = line.find(']', open);
        if (close == std::string::npos) break;
        const std::string inside = line.substr(open + 1, close - open - 1);
        const std::string client = security::clientAddress(inside);
        if (client != inside) line.replace(open, close - open + 1, client);
    }
    return line;
}

// What the library writes, as one line of the service log.
std::string libraryLine(std::string const& text) {
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += " | ";
        out += withIpv4Clients(std::move(line));
    }
    return out;
}

// The library's access and error channels in the service log, each line at the level of its
// channel: connections and closes at info, frames at debug. Some channels are never written,
// whatever is asked for: their lines show a request as it came (its raw text or bytes, a refused
// handshake's target with its query, a plain HTTP request's line) or a message's payload. The
// service writes the lines of a refused handshake and of a plain HTTP request itself. Those
// and the library's close line tell of a refusal and of a client's drop at info, so the
// library's error lines for them come at debug.
template <typename Names>
class LibraryLog {
public:
    using Level = websocketpp::log::level;
    using Hint = websocketpp::log::channel_type_hint::value;
    explicit LibraryLog(Hint = websocketpp::log::channel_type_hint::access) {}
    explicit LibraryLog(Level, Hint = websocketpp::log::channel_type_hint::access) {}

    void set_channels(Level channels) {
        if (channels == Names::none) {
            m_channels.store(0);
        } else {
            m_channels.fetch_or(channels & ~kNever);
        }
    }
    void clear_channels(Level channels) { m_channels.fetch_and(~channels); }
    // The library builds the text of a line only for a channel that may be written.
    bool static_test(Level channel) const { return (channel & kNever) == 0; }
    bool dynamic_test(Level channel) const {
        return (m_channels.load() & channel) != 0 && logging::enabled(levelOf(channel));
    }
    void write(Level channel, std::string const& text) const {
        const logging::Level level = levelOf(channel, text);
        if ((m_channels.load() & channel) == 0 || !logging::enabled(level)) return;
        LOG_AT(level, "WebSocket library [{}] {}", Names::channel_name(channel), libraryLine(text));
    }
    void write(Level channel, char const* text) const { write(channel, std::string(text != nullptr ? text : "")); }

private:
    static constexpr bool kAccess = std::is_same_v<Names, websocketpp::log::alevel>;
    static constexpr Level kNever =
        kAccess ? websocketpp::log::alevel::devel | websocketpp::log::alevel::fail | websocketpp::log::alevel::http |
                      websocketpp::log::alevel::frame_payload | websocketpp::log::alevel::message_payload
                : 0;

    static logging::Level levelOf(Level channel, std::string const& text) {
        if constexpr (!kAccess) {
            if (channel == websocketpp::log::elevel::rerror &&
                (text.rfind("Handshake ended with HTTP error", 0) == 0 || text.rfind("handle_read_frame error", 0) == 0)) {
                return logging::Level::Debug;
            }
        }
        return levelOf(channel);
    }
    static logging::Level levelOf(Level channel) {
        if constexpr (kAccess) {
            using A = websocketpp::log::alevel;
            return channel == A::connect || channel == A::disconnect ? logging::Level::Info : logging::Level::Debug;
        } else {
            using E = websocketpp::log::elevel;
            switch (channel) {
                case E::info:
                    return logging::Level::Info;
                case E::warn:
                    return logging::Level::Warn;
                case E::rerror:  // one connection's end: a refused handshake, a client gone,
                case E::fatal:   // also while a frame was being written to it
                    return logging::Level::Info;
                default:
                    return logging::Level::Debug;
            }
        }
    }

    std::atomic<Level> m_channels{0};
};

// The library's plain-ws server with its log in the service log.
struct ServerConfig : websocketpp::config::asio {
    using type = ServerConfig;
    using base = websocketpp::config::asio;
    using alog_type = LibraryLog<websocketpp::log::alevel>;
    using elog_type = LibraryLog<websocketpp::log::elevel>;
    struct transport_config : base::transport_config {
        using alog_type = type::alog_type;
        using elog_type = type::elog_type;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

using Server = websocketpp::server<ServerConfig>;
using Handle = websocketpp::connection_hdl;
using HandleLess = std::owner_less<Handle>;

constexpr char const* kIpv6Wildcard = "::";
constexpr char const* kIpv4Wildcard = "0.0.0.0";

// Per connection: what may wait for a client that reads slowly or not at all (the library's
// own queue included), and how much of it the library gets at once.
constexpr size_t kSendQueueLimit = 256 * 1024;
constexpr size_t kHandOverLimit = 64 * 1024;

using Text = std::shared_ptr<std::string const>;

bool acceptAll(zyl::event::EventBase&) { return true; }

// An emitted event with its number in the order of emits, as the service queues it: a client
// that got a persistent event replayed when it opened skips the live delivery of that one and
// of every earlier one with its id.
class Numbered final : public zyl::event::EventBase {
public:
    Numbered(zyl::UniquePtr<zyl::event::EventBase> event, uint64_t number)
        : EventBase(event->id(), event->keepDuplicates(), event->persistent()),
          m_event(event.release()),
          m_number(number) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override {
        return zyl::UniquePtr<zyl::event::EventBase>(new Numbered(*this));
    }

    zyl::event::EventBase const& event() const { return *m_event; }
    uint64_t number() const { return m_number; }

private:
    Numbered(Numbered const&) = default;

    std::shared_ptr<zyl::event::EventBase const> m_event;  // shared by the copies, never changed
    uint64_t m_number;
};

// A request's target as a log line may show it: without its query, which may hold the token, and
// with bytes that are not printable as \xNN.
std::string shownTarget(std::string const& target) {
    std::string shown;
    for (char const c : target.substr(0, target.find('?'))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && byte != '\\') {
            shown += c;
        } else {
            shown += fmt::format("\\x{:02x}", byte);
        }
    }
    return shown.empty() ? "-" : shown;
}

// True where the system can open an IPv6 socket at all.
bool ipv6Available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno != EAFNOSUPPORT;
    ::close(fd);
    return true;
}

constexpr char const* kGroupIdKeys[] = {"energy_group_id", "topological_group_id"};

// The first group id of an announcement that is present but no whole number a station can
// have, or null when every one present is.
char const* badGroupId(nlohmann::json const& message) {
    for (char const* key : kGroupIdKeys) {
        auto const it = message.find(key);
        uint64_t id = 0;
        if (it != message.end() && !config::readNumber(*it, id)) return key;
    }
    return nullptr;
}

// The document with every text member "uid" shown as log lines show card UIDs.
nlohmann::json withUidsMasked(nlohmann::json document) {
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            if (it.key() == "uid" && it.value().is_string()) {
                it.value() = rfid::maskedUid(it.value().get_ref<std::string const&>());
            } else {
                it.value() = withUidsMasked(std::move(it.value()));
            }
        }
    } else if (document.is_array()) {
        for (nlohmann::json& item : document) item = withUidsMasked(std::move(item));
    }
    return document;
}

// The library's access log shows the request's resource: never with its query, which may hold
// the token.
void dropQuery(Server::connection_ptr const& con) {
    websocketpp::uri_ptr const uri = con->get_uri();
    if (!uri || uri->get_query().empty()) return;
    const std::string resource = uri->get_resource();
    con->set_uri(std::make_shared<websocketpp::uri>(uri->get_secure(), uri->get_host(), uri->get_port_str(),
                                                    resource.substr(0, resource.find('?'))));
}

// "address:port", an IPv6 address in brackets.
std::string hostPort(std::string const& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The client's address without the port, as the HTTP API judges it.
std::string clientAddress(Server::connection_ptr const& con) {
    boost::system::error_code ec;
    const auto endpoint = con->get_raw_socket().remote_endpoint(ec);
    return ec ? std::string() : security::clientAddress(endpoint.address().to_string());
}

// The client's address and port, as the log shows it and station coordination knows the
// connection by.
std::string clientEndpoint(Server::connection_ptr const& con) {
    boost::system::error_code ec;
    const auto endpoint = con->get_raw_socket().remote_endpoint(ec);
    if (ec) return "unknown";
    return hostPort(security::clientAddress(endpoint.address().to_string()), endpoint.port());
}

int64_t utcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WebsocketSettings WebsocketSettings::fromServices(nlohmann::json const& services) {
    WebsocketSettings settings;
    if (!services.is_object()) return settings;
    if (auto http = services.find("http"); http != services.end() && http->is_object()) {
        // The HTTP service warns about a token of the wrong kind.
        if (auto it = http->find("token"); it != http->end() && it->is_string()) {
            settings.token = it->get<std::string>();
        }
    }
    auto const found = services.find("websocket");
    if (found == services.end() || !found->is_object()) return settings;
    nlohmann::json const& ws = *found;
    if (auto it = ws.find("port"); it != ws.end() && it->is_number_unsigned()) {
        const uint64_t port = it->get<uint64_t>();
        if (port > 65535) {
            LOG_WARN("WebSocket service port {} is out of range, using {}", port, settings.port);
        } else {
            settings.port = static_cast<uint16_t>(port);
            LOG_DEBUG("WebSocket service port configured: {}", settings.port);
        }
    } else if (it != ws.end()) {
        LOG_WARN("WebSocket service: \"services\".\"websocket\".\"port\" holds {}, not a port number; using {}",
                 it->dump(), settings.port);
    }
    if (auto it = ws.find("bind_address"); it != ws.end()) {
        if (it->is_string() && !it->get_ref<std::string const&>().empty()) {
            settings.bindAddress = it->get<std::string>();
        } else {
            LOG_WARN("WebSocket service: \"bind_address\" must be an address text, using {}", settings.bindAddress);
        }
    }
    if (auto it = ws.find("allowed_origins"); it != ws.end()) {
        if (it->is_array() && std::all_of(it->begin(), it->end(), [](nlohmann::json const& o) { return o.is_string(); })) {
            settings.allowedOrigins = it->get<std::vector<std::string>>();
        } else {
            LOG_WARN("WebSocket service: \"allowed_origins\" must be a list of texts, allowing none");
        }
    }
    if (auto it = ws.find("max_connections"); it != ws.end()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > 0) {
            settings.maxConnections = static_cast<size_t>(it->get<uint64_t>());
        } else {
            LOG_WARN("WebSocket service: \"max_connections\" must be a positive integer, using {}",
                     settings.maxConnections);
        }
    }
    return settings;
}

class KESLWebsocketServiceImpl {
public:
    // What a connection gets besides the coordination relay.
    enum class Access {
        Full,       // the token presented, or no token set and the station itself
        Masked,     // no token set, another client: card UIDs masked, no button messages
        RelayOnly,  // a token set and not presented: nothing else
    };
    struct Client {
        Server::connection_ptr con;
        Access access = Access::Full;
        bool refusalLogged = false;  // of its messages for the button manager
        // The number of the persistent event of each id replayed at the open.
        std::map<uint32_t, uint64_t> replayed;

        // The client has it, or a later one with its id, from the replay.
        bool hasReplayed(Numbered const& event) const {
            auto const it = replayed.find(event.id());
            return it != replayed.end() && it->second >= event.number();
        }
    };

    struct ConnectionInfo {
        Handle handle;
        zyl::String address;
        uint64_t energyGroupId = 0;
        uint64_t topologicalGroupId = 0;
        zyl::String stationId;
        bool announced = false;
    };

    // What waits for one client before the library takes it; "WebSocket" thread only.
    struct Outbox {
        struct Entry {
            Text text;
            bool status;
        };
        std::deque<Entry> entries;
        size_t bytes = 0;
        bool closing = false;
    };

    explicit KESLWebsocketServiceImpl(WebsocketSettings settings)
        : settings(std::move(settings)), publisherReceiver(events.createReceiver(acceptAll)) {
        publisherReceiver->setOnPush([this] { wakePublisher(); });
    }
    // The wake-up uses members that go before the receiver
    ~KESLWebsocketServiceImpl() { publisherReceiver->setOnPush(zyl::Function<void()>()); }

    void wakePublisher() {
        {
            std::lock_guard<std::mutex> wake(publisherWaitMutex);
            publisherWoken = true;
        }
        publisherWake.notify_all();
    }

    // Fresh endpoint for a run: handlers bound, transport initialised.
    void makeServer() {
        server = std::make_unique<Server>();
        server->set_reuse_addr(true);
        // Payloads and requests as they came stay out of the log (LibraryLog never writes them).
        server->set_access_channels(websocketpp::log::alevel::all);
        server->set_error_channels(websocketpp::log::elevel::all);
        server->init_asio();
        server->set_max_message_size(WS_MAX_MESSAGE_SIZE);
        server->set_validate_handler([this](Handle h) { return validateHandler(h); });
        // Its address while the connection is surely up, for the line of a handshake that fails.
        server->set_tcp_post_init_handler([this](Handle h) {
            websocketpp::lib::error_code ec;
            if (Server::connection_ptr con = server->get_con_from_hdl(h, ec)) noteEndpoint(h, clientEndpoint(con));
        });
        // A plain HTTP request gets what the library answers without a handler
        server->set_http_handler([this](Handle h) {
            websocketpp::lib::error_code ec;
            Server::connection_ptr con = server->get_con_from_hdl(h, ec);
            if (!con) return;
            con->set_status(websocketpp::http::status_code::upgrade_required);
            LOG_INFO("WebSocket server: plain HTTP request from {} (target {}) answered 426", takeEndpoint(h, con),
                     shownTarget(con->get_request().get_uri()));
        });
        server->set_open_handler([this](Handle h) { openHandler(h); });
        server->set_close_handler([this](Handle h) { closeHandler(h); });
        server->set_fail_handler([this](Handle h) { failHandler(h); });
        server->set_message_handler([this](Handle h, Server::message_ptr m) { messageHandler(h, m); });
    }

    // The address of a connection not yet open, noted when it came; "WebSocket" thread only.
    void noteEndpoint(Handle const& handle, std::string endpoint) {
        for (auto it = endpoints.begin(); it != endpoints.end();) it = it->first.expired() ? endpoints.erase(it) : ++it;
        endpoints[handle] = std::move(endpoint);
    }
    std::string takeEndpoint(Handle const& handle, Server::connection_ptr const& con) {
        auto const it = endpoints.find(handle);
        if (it == endpoints.end()) return clientEndpoint(con);
        std::string endpoint = std::move(it->second);
        endpoints.erase(it);
        return endpoint;
    }

    void worker();
    void publishWorker();
    void emitChargePointStatus();

    bool validateHandler(Handle handle);
    void openHandler(Handle handle);
    void closeHandler(Handle handle);
    void failHandler(Handle handle);
    void messageHandler(Handle handle, Server::message_ptr message);
    zyl::String getConnectionRemoteAddress(Handle handle);
    void updateConnectionInfo(zyl::String const& address, nlohmann::json const& message);
    bool isCoordinationMessage(nlohmann::json const& message) const;
    void handleCoordinationMessage(Handle handle, nlohmann::json const& message);
    // To every client its access lets have it (card UIDs masked for some) and, for an event, that
    // has not had it replayed; a status document replaces the one still waiting for the same
    // client. Service lock held.
    void sendToClients(nlohmann::json const& document, bool status = false, Numbered const* event = nullptr);
    void sendTo(Handle const& handle, std::string const& text);
    void sendOnServerThread(Server::connection_ptr const& con, Text text, bool status = false);
    // On the "WebSocket" thread.
    void enqueue(Server::connection_ptr const& con, Text const& text, bool status);
    void pump(Server::connection_ptr const& con, Outbox& box);
    void pumpAll();
    template <typename Pick>
    void broadcast(nlohmann::json const& message, Pick pick, char const* groupKind, uint64_t groupId);

    WebsocketSettings settings;
    std::atomic<bool> publisherStop{false};
    std::atomic<bool> publisherStarted{false};
    zyl::Mutex lock;  // the service lock
    std::unique_ptr<Server> server;
    std::map<Handle, Client, HandleLess> connections;
    std::map<Handle, Access, HandleLess> admitted;  // validated, not yet open
    zyl::event::EventSource events;  // of Numbered events
    uint64_t emitted = 0;            // the number of the last one
    zyl::UniquePtr<zyl::event::EventReceiver> publisherReceiver;
    zyl::event::channel::EventSource messages;
    zyl::Thread publisher;
    std::mutex publisherWaitMutex;
    std::condition_variable publisherWake;
    bool publisherWoken = false;  // under publisherWaitMutex: an event or a status push waits
    KESLWebsocketService::CoordinationHandler coordinationHandler;
    std::map<zyl::String, ConnectionInfo, zyl::Less<zyl::String>> connectionInfo;
    std::atomic<bool> publishNow{false};
    SeriesCounters seriesCounters;
    bool fullSeries = true;
    std::atomic<uint16_t> boundPort{0};
    std::map<Handle, Outbox, HandleLess> outboxes;  // "WebSocket" thread only
    std::map<Handle, std::string, HandleLess> endpoints;  // "WebSocket" thread only
    std::atomic<bool> backlog{false};               // some outbox still holds entries
};

void KESLWebsocketServiceImpl::worker() {
    try {
        LOG_INFO("Starting WebSocket server on {}, {}", hostPort(settings.bindAddress, settings.port),
                 settings.token.empty()
                     ? "no token asked for (clients other than the station itself get card UIDs masked and no "
                       "button messages)"
                     : "token asked for (pushes and button messages need the HTTP API's token)");
        websocketpp::lib::error_code ec;
        auto listenOn = [&](std::string const& text) {
            boost::system::error_code parse;
            const auto address = boost::asio::ip::make_address(text, parse);
            if (parse) {
                LOG_CRITICAL("Websocket service error [{}] invalid bind address \"{}\"", 1, text);
                return false;
            }
            const bool v6 = address.is_v6();
            server->set_tcp_pre_bind_handler([v6](Server::transport_type::acceptor_ptr acceptor) {
                boost::system::error_code ignored;
                if (v6) acceptor->set_option(boost::asio::ip::v6_only(false), ignored);
                return websocketpp::lib::error_code();
            });
            server->listen(boost::asio::ip::tcp::endpoint(address, settings.port), ec);
            return true;
        };
        if (!listenOn(settings.bindAddress)) return;
        if (ec && settings.bindAddress == kIpv6Wildcard && !ipv6Available()) {
            LOG_WARN("WebSocket server: IPv6 is not available, listening on {} instead", kIpv4Wildcard);
            if (!listenOn(kIpv4Wildcard)) return;
        }
        if (ec) {
            LOG_CRITICAL("Websocket service error [{}] {}", 2,
                         fmt::format("{} (listening on {} port {})", ec.message(), settings.bindAddress, settings.port));
            return;
        }
        boost::system::error_code local;
        const auto bound = server->get_local_endpoint(local);
        boundPort.store(bound.port());
        LOG_INFO("WebSocket server listening on {}", hostPort(bound.address().to_string(), bound.port()));
        server->start_accept(ec);
        if (ec) {
            LOG_CRITICAL("Websocket service error [{}] {}", 3, ec.message());
            return;
        }
        server->run();
    } catch (websocketpp::exception const& e) {
        LOG_CRITICAL("Websocket service error [{}] {}", 4, e.what());
    } catch (std::exception const& e) {
        LOG_CRITICAL("Websocket service error [{}] {}", 5, e.what());
    } catch (...) {
        LOG_CRITICAL("Websocket service error [{}] Unknown exception", 6);
    }
    boundPort.store(0);
}

bool KESLWebsocketServiceImpl::validateHandler(Handle handle) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server->get_con_from_hdl(handle, ec);
    if (!con) return false;
    const std::string query = con->get_uri() ? con->get_uri()->get_query() : std::string();
    const std::string given = security::presentedToken(con->get_request_header("Authorization"), query);
    dropQuery(con);
    const std::string client = clientAddress(con);
    const bool itself = security::stationItself(client);
    const bool checked = !given.empty() && !settings.token.empty();
    if (checked && !itself) {
        // Guesses of the token are limited as the HTTP API's requests are
        unsigned retryAfterMs = 0;
        if (!security::RateLimiter::instance().allow(client, retryAfterMs)) {
            con->set_status(websocketpp::http::status_code::too_many_requests);
            con->append_header("Retry-After", std::to_string(security::RateLimiter::retryAfterSeconds(retryAfterMs)));
            con->append_header("Content-Type", "application/json");
            con->set_body(security::RateLimiter::refusalBody(retryAfterMs));
            return false;
        }
    }
    if (checked && !security::sameSecret(given, settings.token)) {
        LOG_WARN("WebSocket handshake refused: the token presented is not the station's ({})",
                 clientEndpoint(con));
        con->set_status(websocketpp::http::status_code::forbidden);
        return false;
    }
    const std::string origin = con->get_request_header("Origin");
    if (!origin.empty() &&
        std::find(settings.allowedOrigins.begin(), settings.allowedOrigins.end(), origin) ==
            settings.allowedOrigins.end()) {
        LOG_WARN("WebSocket handshake refused: Origin \"{}\" is not allowed ({})", origin,
                 clientEndpoint(con));
        con->set_status(websocketpp::http::status_code::forbidden);
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(lock);
    if (connections.size() + admitted.size() >= settings.maxConnections) {
        LOG_WARN("WebSocket handshake refused: {} connections open ({})", settings.maxConnections,
                 clientEndpoint(con));
        con->set_status(websocketpp::http::status_code::service_unavailable);
        return false;
    }
    Access access = Access::Full;
    if (!settings.token.empty()) {
        if (given.empty()) access = Access::RelayOnly;
    } else if (!itself) {
        access = Access::Masked;
    }
    admitted[handle] = access;
    return true;
}

void KESLWebsocketServiceImpl::failHandler(Handle handle) {
    websocketpp::lib::error_code ec;
    if (Server::connection_ptr con = server->get_con_from_hdl(handle, ec)) {
        const int status = con->get_response_code();
        LOG_INFO("WebSocket handshake from {} {}: {} (target {})", takeEndpoint(handle, con),
                 status != 0 ? fmt::format("refused with {}", status) : std::string("failed"), con->get_ec().message(),
                 shownTarget(con->get_request().get_uri()));
    }
    zyl::LockGuard<zyl::Mutex> guard(lock);
    admitted.erase(handle);
}

void KESLWebsocketServiceImpl::openHandler(Handle handle) {
    zyl::LockGuard<zyl::Mutex> guard(lock);
    auto const validated = admitted.find(handle);
    const Access access = validated != admitted.end() ? validated->second : Access::RelayOnly;
    if (validated != admitted.end()) admitted.erase(validated);
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server->get_con_from_hdl(handle, ec);
    if (!con) {
        LOG_WARN("Websocket connection is null");
        return;
    }
    Client& client = connections[handle] = Client{con, access, false, {}};
    const zyl::String address(takeEndpoint(handle, con).c_str());
    ConnectionInfo info;
    info.handle = handle;
    info.address = address;
    connectionInfo[address] = info;
    LOG_DEBUG("Client added {} (IP: {})", connections.size(), address);
    if (access == Access::RelayOnly) return;
    fullSeries = true;

    // The replay and the emits hold the service lock: the events the publisher has yet to send
    // are either replayed here, or later than every one replayed.
    zyl::UniquePtr<zyl::event::EventReceiver> replay = events.createReceiver(acceptAll);
    while (auto event = replay->receive()) {
        auto const& numbered = static_cast<Numbered const&>(**event);
        zyl::event::EventBase const& base = numbered.event();
        if (!base.serializable()) continue;
        client.replayed[numbered.id()] = numbered.number();
        LOG_DEBUG("Sending persistent event ID {} to new client", base.id());
        nlohmann::json document = static_cast<zyl::event::SerializableEventBase const&>(base).serialize();
        if (access == Access::Masked) document = withUidsMasked(std::move(document));
        enqueue(con, std::make_shared<std::string const>(document.dump()), false);
    }
    events.releaseReceiver(replay.get());
    LOG_DEBUG("Sent persistent events to the new client");
}

void KESLWebsocketServiceImpl::closeHandler(Handle handle) {
    zyl::LockGuard<zyl::Mutex> guard(lock);
    outboxes.erase(handle);
    auto const found = connections.find(handle);
    if (found == connections.end()) {
        LOG_WARN("Websocket connection not found");
        return;
    }
    for (auto it = connectionInfo.begin(); it != connectionInfo.end();) {
        if (!it->second.handle.owner_before(handle) && !handle.owner_before(it->second.handle)) {
            LOG_DEBUG("Removing connection info for IP: {}", it->first);
            it = connectionInfo.erase(it);
        } else {
            ++it;
        }
    }
    connections.erase(found);
    LOG_DEBUG("Client removed");
}

void KESLWebsocketServiceImpl::messageHandler(Handle handle, Server::message_ptr message) {
    std::string const& payload = message->get_payload();
    LOG_DEBUG("Received websocket message: {}", payload);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(payload);
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("Failed to parse websocket message: {}", e.what());
        return;
    }
    if (isCoordinationMessage(document)) {
        handleCoordinationMessage(handle, document);
        return;
    }
    try {
        zyl::LockGuard<zyl::Mutex> guard(lock);
        auto const client = connections.find(handle);
        if (client == connections.end()) return;
        if (client->second.access != Access::Full) {
            // Once per connection: a client may send many.
            if (!client->second.refusalLogged) {
                client->second.refusalLogged = true;
                LOG_WARN("WebSocket client {}: button messages refused ({})", clientEndpoint(client->second.con),
                         client->second.access == Access::RelayOnly ? "no token presented"
                                                                   : "not the station itself, no token set");
            }
            return;
        }
        messages.emit(zyl::UniquePtr<zyl::event::EventBase>(new WebsocketMessageEvent(std::move(document))));
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("Failed to create websocket event: {}", e.what());
    }
}

zyl::String KESLWebsocketServiceImpl::getConnectionRemoteAddress(Handle handle) {
    try {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = server->get_con_from_hdl(handle, ec);
        if (!con) return zyl::String();
        return zyl::String(clientEndpoint(con).c_str());
    } catch (...) {
        return zyl::String();
    }
}

void KESLWebsocketServiceImpl::updateConnectionInfo(zyl::String const& address, nlohmann::json const& message) {
    zyl::LockGuard<zyl::Mutex> guard(lock);
    auto const found = connectionInfo.find(address);
    if (found == connectionInfo.end()) return;
    ConnectionInfo& info = found->second;
    info.announced = true;
    try {
        if (message.is_object()) {
            if (auto it = message.find("station_id"); it != message.end()) {
                info.stationId = zyl::String(it->get_ref<std::string const&>().c_str());
            }
            uint64_t* const fields[] = {&info.energyGroupId, &info.topologicalGroupId};
            for (size_t i = 0; i < std::size(kGroupIdKeys); ++i) {
                auto const it = message.find(kGroupIdKeys[i]);
                if (it == message.end()) continue;
                if (!config::readNumber(*it, *fields[i])) {
                    throw nlohmann::json::type_error::create(
                        302, std::string(kGroupIdKeys[i]) + " is not a whole number in range", &*it);
                }
            }
        }
        LOG_DEBUG("Updated connection info for {}: station={}, energy_group={}, topo_group={}", address,
                  info.stationId, info.energyGroupId, info.topologicalGroupId);
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("Failed to update connection info: {}", e.what());
    }
    // An accepted station may send signed sync chunks, which exceed a client's limit.
    if (auto con = connections.find(info.handle); con != connections.end() && con->second.con) {
        con->second.con->set_max_message_size(WS_MAX_STATION_MESSAGE_SIZE);
    }
}

bool KESLWebsocketServiceImpl::isCoordinationMessage(nlohmann::json const& message) const {
    try {
        if (!message.is_object()) return false;
        auto const type = message.find("type");
        if (type == message.end()) return false;
        return coordination::stringToMessageType(zyl::String(type->get_ref<std::string const&>().c_str())) !=
               coordination::MessageTypeE::UNKNOWN;
    } catch (...) {
        return false;
    }
}

void KESLWebsocketServiceImpl::handleCoordinationMessage(Handle handle, nlohmann::json const& message) {
    const zyl::String address = getConnectionRemoteAddress(handle);
    LOG_DEBUG("Handling coordination message from {}", address);
    KESLWebsocketService::CoordinationHandler handler;
    {
        zyl::LockGuard<zyl::Mutex> guard(lock);
        handler = coordinationHandler;
    }
    if (!handler) return;
    const bool announce = message["type"].get_ref<std::string const&>() == "STATION_ANNOUNCE";
    if (char const* bad = announce ? badGroupId(message) : nullptr; bad != nullptr) {
        LOG_WARN("Coordination message from {} refused: \"{}\" is not a whole number in range", address, bad);
        return;
    }
    // The announcement counts only once the coordination service has checked it.
    const bool accepted = handler(message, address);
    if (accepted && announce) updateConnectionInfo(address, message);
}

void KESLWebsocketServiceImpl::sendToClients(nlohmann::json const& document, bool status, Numbered const* event) {
    Text full;
    Text masked;
    for (auto const& [handle, client] : connections) {
        if (!client.con || client.access == Access::RelayOnly) continue;
        if (event != nullptr && client.hasReplayed(*event)) continue;
        // Status documents carry no card UID
        const bool mask = client.access == Access::Masked && !status;
        Text& text = mask ? masked : full;
        if (!text) {
            text = std::make_shared<std::string const>(mask ? withUidsMasked(document).dump() : document.dump());
        }
        LOG_DEBUG("Sending message to client");
        sendOnServerThread(client.con, text, status);
    }
}

// websocketpp closes a connection on the endpoint's thread without the connection's lock, so a
// send from another thread races that close: every send runs on the endpoint's thread too.
void KESLWebsocketServiceImpl::sendOnServerThread(Server::connection_ptr const& con, Text text, bool status) {
    server->get_io_service().post([this, con, text = std::move(text), status]() { enqueue(con, text, status); });
}

void KESLWebsocketServiceImpl::enqueue(Server::connection_ptr const& con, Text const& text, bool status) {
    if (con->get_state() != websocketpp::session::state::open) return;
    Outbox& box = outboxes[con->get_handle()];
    if (box.closing) return;
    if (status) {
        auto const waiting =
            std::find_if(box.entries.begin(), box.entries.end(), [](Outbox::Entry const& e) { return e.status; });
        if (waiting != box.entries.end()) {
            box.bytes -= waiting->text->size();
            box.entries.erase(waiting);
        }
    } else if (box.bytes + con->get_buffered_amount() + text->size() > kSendQueueLimit) {
        LOG_WARN("WebSocket client {} does not read; closing it (send queue full)", clientEndpoint(con));
        box.closing = true;
        box.entries.clear();
        box.bytes = 0;
        websocketpp::lib::error_code ec;
        con->close(websocketpp::close::status::try_again_later, "send queue full", ec);
        return;
    }
    box.entries.push_back({text, status});
    box.bytes += text->size();
    pump(con, box);
}

void KESLWebsocketServiceImpl::pump(Server::connection_ptr const& con, Outbox& box) {
    while (!box.entries.empty() && con->get_buffered_amount() < kHandOverLimit) {
        Text const text = std::move(box.entries.front().text);
        box.entries.pop_front();
        box.bytes -= text->size();
        websocketpp::lib::error_code ec = con->send(*text, websocketpp::frame::opcode::text);
        if (ec) break;
    }
    if (!box.entries.empty()) backlog.store(true);
}

void KESLWebsocketServiceImpl::pumpAll() {
    backlog.store(false);
    for (auto& [handle, box] : outboxes) {
        if (box.entries.empty()) continue;
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = server->get_con_from_hdl(handle, ec);
        if (con && con->get_state() == websocketpp::session::state::open) pump(con, box);
    }
}

void KESLWebsocketServiceImpl::sendTo(Handle const& handle, std::string const& text) {
    auto const con = connections.find(handle);
    if (con == connections.end() || !con->second.con) return;
    sendOnServerThread(con->second.con, std::make_shared<std::string const>(text));
}

template <typename Pick>
void KESLWebsocketServiceImpl::broadcast(nlohmann::json const& message, Pick pick, char const* groupKind,
                                         uint64_t groupId) {
    const std::string text = message.dump();
    zyl::LockGuard<zyl::Mutex> guard(lock);
    for (auto const& [address, info] : connectionInfo) {
        if (!info.announced || !pick(info)) continue;
        try {
            sendTo(info.handle, text);
            if (groupKind != nullptr) LOG_DEBUG("Sent to {} group {} station {}", groupKind, groupId, info.stationId);
        } catch (...) {
        }
    }
}

void KESLWebsocketServiceImpl::publishWorker() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(settings.publishPeriodMs);
    // The periodic housekeeping runs every 51 periods, the first after 50
    Clock::time_point housekeepingAt = Clock::now() + period * 50;
    while (!publisherStop.load()) {
        // One event a pass, a period apart while events come; the outboxes are pumped every
        // period while they hold entries
        bool poll = false;
        try {
            bool housekeeping = publishNow.exchange(false);
            if (Clock::now() >= housekeepingAt) {
                housekeeping = true;
                housekeepingAt = Clock::now() + period * 51;
            }
            if (auto event = publisherReceiver->receive()) {
                poll = true;
                housekeeping = true;
                auto const& numbered = static_cast<Numbered const&>(**event);
                zyl::event::EventBase const& base = numbered.event();
                if (base.serializable()) {
                    const nlohmann::json document =
                        static_cast<zyl::event::SerializableEventBase const&>(base).serialize();
                    zyl::LockGuard<zyl::Mutex> guard(lock);
                    sendToClients(document, false, &numbered);
                }
            }
            if (housekeeping) {
                runHousekeeping();
                emitChargePointStatus();
            }
            // What the library has written since makes room for what waits.
            if (backlog.load()) {
                poll = true;
                server->get_io_service().post([this] { pumpAll(); });
            }
        } catch (std::exception const& e) {
            LOG_ERROR("Exception caught: {}", e.what());
        } catch (...) {
            LOG_ERROR("Unknown exception caught");
        }
        const Clock::time_point until = poll ? std::min(Clock::now() + period, housekeepingAt) : housekeepingAt;
        std::unique_lock<std::mutex> wait(publisherWaitMutex);
        publisherWake.wait_until(wait, until, [this, poll] { return publisherStop.load() || (publisherWoken && !poll); });
        publisherWoken = false;
    }
}

void KESLWebsocketServiceImpl::emitChargePointStatus() {
    // The components first, with no service lock held: they emit under their own locks.
    const StationSnapshot station = readStation();
    const int64_t now = utcNowMs();
    zyl::LockGuard<zyl::Mutex> guard(lock);
    sendToClients(chargePointStatusDocument(station, seriesCounters, fullSeries, now), true);
    fullSeries = false;
}

// --- KESLWebsocketService ---

KESLWebsocketService& KESLWebsocketService::instance() {
    static KESLWebsocketService* service = [] {
        WebsocketSettings settings;
        try {
            auto services = ConfigManager::instance().sectionConst("services");
            settings = WebsocketSettings::fromServices(*services);
        } catch (nlohmann::json::exception const& e) {
            LOG_WARN("Failed to load WebSocket service config: {}, using default port {}", e.what(), settings.port);
        } catch (...) {
            LOG_WARN("Failed to load WebSocket service config, using default port {}", settings.port);
        }
        LOG_DEBUG("WebSocket service will listen on port {}", settings.port);
        auto* created = new KESLWebsocketService(std::move(settings));
        websocketSlot().install(created);
        return created;
    }();
    return *service;
}

KESLWebsocketService::KESLWebsocketService(WebsocketSettings settings)
    : Runnable("WebSocket"), m_impl(new KESLWebsocketServiceImpl(std::move(settings))) {
    // websocketpp learns the byte order lazily, in a static, on the first frame above 64 KiB:
    // settle it here, before any thread of a server or connector writes such a frame.
    websocketpp::lib::net::_htonll(0);
}

KESLWebsocketService::~KESLWebsocketService() {
    stop();
    websocketSlot().uninstall(this);
}

void KESLWebsocketService::worker(zyl::RunnableBase::Params const* params, KESLWebsocketService* self) {
    if (params == nullptr || self == nullptr) return;
    self->m_impl->worker();
}

bool KESLWebsocketService::start() {
    if (running() || m_impl->publisherStarted.load()) return false;
    try {
        tryJoin();
        m_impl->makeServer();
        Runnable::start(&KESLWebsocketService::worker, this);
        m_impl->publisherStop.store(false);
        m_impl->publisherStarted.store(true);
        m_impl->publisher =
            zyl::Thread(std::thread(&KESLWebsocketServiceImpl::publishWorker, m_impl.get()), "WS-Publisher");
        return true;
    } catch (...) {
        LOG_CRITICAL("Websocket service error [{}] Unknown exception", 7);
        return false;
    }
}

void KESLWebsocketService::stop() {
    KESLWebsocketServiceImpl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> wake(impl.publisherWaitMutex);
        impl.publisherStop.store(true);
    }
    impl.publisherWake.notify_all();
    if (impl.server) {
        try {
            impl.server->stop();
        } catch (websocketpp::exception const& e) {
            LOG_WARN("Websocket server stop error: {}", e.what());
        } catch (...) {
            LOG_WARN("Websocket server stop unknown error");
        }
    }
    try {
        if (impl.publisher.joinable()) impl.publisher.join();
    } catch (...) {
        LOG_WARN("Websocket publish thread join error");
    }
    impl.publisherStarted.store(false);
    stopWithTimeout(5000);
    // The event loop has ended: the acceptor and the connections are this thread's now.
    if (impl.server && !running()) {
        websocketpp::lib::error_code ec;
        if (impl.server->is_listening()) {
            impl.server->stop_listening(ec);
            if (ec) LOG_WARN("Websocket stop_listening error: {}", ec.message());
        }
        zyl::LockGuard<zyl::Mutex> guard(impl.lock);
        impl.outboxes.clear();
        impl.endpoints.clear();
        impl.backlog.store(false);
        impl.connections.clear();
        impl.connectionInfo.clear();
        impl.admitted.clear();
    }
}

bool KESLWebsocketService::publisherRunning() const { return m_impl->publisherStarted.load(); }

uint16_t KESLWebsocketService::boundPort() const { return m_impl->boundPort.load(); }

void KESLWebsocketService::setCoordinationMessageHandler(CoordinationHandler handler) {
    zyl::LockGuard<zyl::Mutex> guard(m_impl->lock);
    m_impl->coordinationHandler = std::move(handler);
}

bool KESLWebsocketService::emitEvent(zyl::event::EventBase const* event) {
    if (event == nullptr) {
        LOG_WARN("Cannot emit null event");
        return false;
    }
    LOG_DEBUG("Emitting websocket event: {}", event->id());
    zyl::LockGuard<zyl::Mutex> guard(m_impl->lock);
    LOG_DEBUG("Event is serializable: {}", event->serializable());
    m_impl->events.emit(zyl::UniquePtr<zyl::event::EventBase>(new Numbered(event->clone(), ++m_impl->emitted)));
    return true;
}

bool KESLWebsocketService::emit(zyl::event::SerializableEventBase const& event) { return emitEvent(&event); }

bool KESLWebsocketService::subscribe(zyl::event::channel::EventReceiver& receiver, zyl::event::EventFilter filter) {
    zyl::LockGuard<zyl::Mutex> guard(m_impl->lock);
    return m_impl->messages.subscribe(receiver, std::move(filter));
}

void KESLWebsocketService::requestStatusPush() {
    m_impl->publishNow.store(true);
    m_impl->wakePublisher();
}

bool KESLWebsocketService::sendCoordinationMessage(zyl::String const& address, nlohmann::json const& message) {
    KESLWebsocketServiceImpl& impl = *m_impl;
    try {
        const std::string text = message.dump();
        zyl::LockGuard<zyl::Mutex> guard(impl.lock);
        auto const info = impl.connectionInfo.find(address);
        if (info == impl.connectionInfo.end()) {
            LOG_WARN("No connection found for IP: {}", address);
            return false;
        }
        auto const con = impl.connections.find(info->second.handle);
        if (con == impl.connections.end() || !con->second.con) return false;
        impl.sendOnServerThread(con->second.con, std::make_shared<std::string const>(text));
        LOG_DEBUG("Sent coordination message to {}", address);
        return true;
    } catch (std::exception const& e) {
        LOG_ERROR("Failed to send coordination message: {}", e.what());
        return false;
    }
}

void KESLWebsocketService::broadcastCoordinationMessage(nlohmann::json const& message) {
    m_impl->broadcast(message, [](KESLWebsocketServiceImpl::ConnectionInfo const&) { return true; }, nullptr, 0);
}

void KESLWebsocketService::broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message) {
    m_impl->broadcast(
        message, [groupId](KESLWebsocketServiceImpl::ConnectionInfo const& info) { return info.topologicalGroupId == groupId; },
        "topological", groupId);
}

void KESLWebsocketService::broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message) {
    m_impl->broadcast(
        message, [groupId](KESLWebsocketServiceImpl::ConnectionInfo const& info) { return info.energyGroupId == groupId; },
        "energy", groupId);
}

}  // namespace kesl::ws
