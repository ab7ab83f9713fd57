// The coordination connections this station dials (websocketpp client, this unit only).
#include "kesl/coordination/peer_connector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "kesl/coordination/message_fields.h"
#include "kesl/coordination/message_type.h"
#include "log/logging.h"
#include "zyl/thread.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using Handle = websocketpp::connection_hdl;

// Shortest time between two dials of one address. Only reconcile checks it, so a lost peer is
// redialled by the next setPeers call after the delay, not by a timer.
constexpr auto kRedialDelay = std::chrono::seconds(2);

using fields::text;

}  // namespace

// State shared by the loop thread, which runs reconcile, dial and the connection handlers, and the
// threads that call PeerConnector. Links are read and changed under `lock`; sends are posted to
// the loop.
class PeerConnectorImpl {
public:
    struct Link {
        zyl::String stationId;
        // Set from the dial until the close or fail handler clears it, so a set `con` with `open`
        // false can mean a dial still under way.
        Client::connection_ptr con;
        bool open = false;
        bool accepted = false;  // the peer's announce was accepted
        // Both group ids come from the peer's last accepted announce. A lost connection leaves
        // them in place, but `accepted` turns false and keeps the link out of group sends until
        // the next announce.
        uint64_t topologicalGroupId = 0;
        uint64_t energyGroupId = 0;
        std::chrono::steady_clock::time_point lastDial{};
    };

    Client client;
    std::thread thread;
    std::atomic<bool> running{false};
    PeerConnector::Handler handler;
    PeerConnector::OnOpen onOpen;
    std::mutex doneLock;  // with doneWake: the loop has ended
    std::condition_variable doneWake;
    bool done = false;
    mutable std::mutex lock;  // guards links
    std::map<std::string, Link> links;  // by address

    void reconcile(std::map<std::string, zyl::String> wanted);
    void dial(std::string const& address, Link& link);
    void onMessage(std::string const& address, Client::message_ptr message);
    // The lambda owns copies of the connection pointer and the payload, so both stay valid even if
    // the link is erased before the loop gets to it. A send that fails by then is dropped
    // silently.
    void post(Client::connection_ptr const& con, std::string const& payload) {
        client.get_io_service().post([con, payload]() {
            websocketpp::lib::error_code ec = con->send(payload, websocketpp::frame::opcode::text);
            (void)ec;
        });
    }
    // To the open links whose peer's announce was accepted, or to every open link.
    template <typename Pick>
    void broadcast(json const& message, Pick pick, bool acceptedOnly = true) {
        // Serialised once for all links and before the lock; text that is not valid UTF-8 makes
        // dump() throw here, with nothing sent.
        const std::string payload = message.dump();
        std::lock_guard<std::mutex> guard(lock);
        for (auto const& [address, link] : links) {
            if (link.open && (link.accepted || !acceptedOnly) && pick(link)) post(link.con, payload);
        }
    }
};

PeerConnector::PeerConnector() : m_impl(std::make_unique<PeerConnectorImpl>()) {
    // websocketpp learns the byte order lazily, in a static, on the first frame above 64 KiB:
    // settle it before this connector's thread sends one.
    websocketpp::lib::net::_htonll(0);
    Client& client = m_impl->client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    client.set_max_message_size(MAX_MESSAGE_BYTES);
}

PeerConnector::~PeerConnector() { stop(); }

bool PeerConnector::start(Handler handler, OnOpen onOpen) {
    PeerConnectorImpl& impl = *m_impl;
    if (impl.running.load()) return false;
    impl.handler = std::move(handler);
    impl.onOpen = std::move(onOpen);
    // An io_service that has run out stays stopped; without the reset, run() would return at once
    // after a restart.
    impl.client.reset();
    // Keeps run() alive while there is no connection, as is the case until the first setPeers.
    impl.client.start_perpetual();
    impl.running.store(true);
    impl.done = false;
    impl.thread = std::thread([&impl]() {
        zyl::thread::setName("Coord-Connector");
        try {
            impl.client.run();
        } catch (std::exception const& e) {
            LOG_ERROR("[Coordination] Connector stopped: {}", e.what());
        }
        // Reached after a normal return and after a caught exception, so stop() does not sit out
        // its 2 s on a loop that has already ended.
        std::lock_guard<std::mutex> guard(impl.doneLock);
        impl.done = true;
        impl.doneWake.notify_all();
    });
    return true;
}

// Must not be called from the handler or the open callback: they run on the loop thread, which
// this method waits for and joins.
void PeerConnector::stop() {
    PeerConnectorImpl& impl = *m_impl;
    // The exchange lets one caller do the shutdown; the destructor's call after an explicit stop()
    // returns here.
    if (!impl.running.exchange(false)) return;
    impl.client.get_io_service().post([&impl]() {
        std::lock_guard<std::mutex> guard(impl.lock);
        for (auto& [address, link] : impl.links) {
            websocketpp::lib::error_code ec;
            if (link.con) link.con->close(websocketpp::close::status::going_away, "", ec);
        }
    });
    // Only removes what keeps an idle loop running, so the closes posted above are still carried
    // out before run() returns.
    impl.client.stop_perpetual();
    // The closing handshakes end the loop by themselves; a peer that does not answer is cut
    // after 2 s.
    {
        std::unique_lock<std::mutex> wait(impl.doneLock);
        if (!impl.doneWake.wait_for(wait, std::chrono::seconds(2), [&impl] { return impl.done; })) {
            impl.client.stop();
        }
    }
    // Joined before the links are cleared, so no connection handler is still running when the map
    // is emptied.
    if (impl.thread.joinable()) impl.thread.join();
    std::lock_guard<std::mutex> guard(impl.lock);
    // This also forgets the dial times, so after a restart the peers are dialled without the
    // redial delay.
    impl.links.clear();
}

bool PeerConnector::running() const { return m_impl->running.load(); }

// Takes the complete list of (station id, address) pairs: addresses left out are closed. With two
// ids for one address the later pair wins. The list is dropped while the connector is stopped, so
// it must be given again after start(), and repeating it is what brings lost peers back.
void PeerConnector::setPeers(std::vector<std::pair<zyl::String, zyl::String>> const& peers) {
    std::map<std::string, zyl::String> wanted;
    for (auto const& [id, address] : peers) wanted[text(address)] = id;
    PeerConnectorImpl& impl = *m_impl;
    if (!impl.running.load()) return;
    impl.client.get_io_service().post([&impl, wanted]() { impl.reconcile(wanted); });
}

void PeerConnectorImpl::reconcile(std::map<std::string, zyl::String> wanted) {
    // Held through the dials below, so dial() must not take this non-recursive mutex itself.
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = links.begin(); it != links.end();) {
        if (wanted.count(it->first) == 0) {
            websocketpp::lib::error_code ec;
            if (it->second.con) it->second.con->close(websocketpp::close::status::normal, "", ec);
            it = links.erase(it);
        } else {
            ++it;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto const& [address, id] : wanted) {
        Link& link = links[address];
        // Refreshed on live connections too, because onMessage compares the peer's announce with
        // this id.
        link.stationId = id;
        if (link.con) continue;
        // After a dial at 10 s that failed, a call at 11.5 s skips the address and one at 12 s
        // dials it again. A zero time means never dialled.
        if (link.lastDial.time_since_epoch().count() != 0 && now - link.lastDial < kRedialDelay) continue;
        // Noted before the attempt, so an address that cannot even be turned into a connection
        // waits out the delay as well.
        link.lastDial = now;
        dial(address, link);
    }
}

void PeerConnectorImpl::dial(std::string const& address, Link& link) {
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = client.get_connection("ws://" + address + "/", ec);
    if (ec) {
        LOG_WARN("[Coordination] Cannot dial {}: {}", address, ec.message());
        return;
    }
    // The handlers capture the address and look the link up again, because reconcile may have
    // erased it before they run.
    con->set_open_handler([this, address](Handle) {
        PeerConnector::OnOpen callback;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto const it = links.find(address);
            if (it == links.end()) return;
            it->second.open = true;
            // Copied under the lock but called after its release, so the callback may use sendTo
            // or broadcast, which take the same mutex.
            callback = onOpen;
        }
        LOG_INFO("[Coordination] Connected to peer {}", address);
        if (callback) callback(zyl::String(address.c_str()));
    });
    auto gone = [this, address](Handle handle) {
        std::lock_guard<std::mutex> guard(lock);
        auto const it = links.find(address);
        websocketpp::lib::error_code ec;
        // Only the connection the link holds now may reset it. If an address is removed and
        // dialled again, the late close of the old connection must not clear the new one.
        if (it == links.end() || it->second.con != client.get_con_from_hdl(handle, ec)) return;
        if (it->second.open) LOG_INFO("[Coordination] Connection to peer {} closed", address);
        it->second.con.reset();
        it->second.open = false;
        it->second.accepted = false;
    };
    con->set_close_handler(gone);
    con->set_fail_handler(gone);
    con->set_message_handler([this, address](Handle, Client::message_ptr message) { onMessage(address, message); });
    link.con = con;
    link.open = false;
    link.accepted = false;
    client.connect(con);
}

void PeerConnectorImpl::onMessage(std::string const& address, Client::message_ptr message) {
    json document;
    try {
        document = json::parse(message->get_payload());
    } catch (json::exception const&) {
        return;
    }
    // The peer's server also pushes its status documents to every client: only coordination
    // messages are handed on.
    if (!document.is_object()) return;
    auto const type = document.find("type");
    if (type == document.end() || !type->is_string() ||
        stringToMessageType(zyl::String(type->get_ref<std::string const&>().c_str())) == MessageTypeE::UNKNOWN) {
        return;
    }
    PeerConnector::Handler callback;
    {
        std::lock_guard<std::mutex> guard(lock);
        callback = handler;
    }
    // A message the handler refuses changes nothing on the link; a refused announce does not mark
    // it as accepted.
    if (!callback || !callback(document, zyl::String(address.c_str()))) return;
    if (type->get_ref<std::string const&>() != "STATION_ANNOUNCE") return;
    std::lock_guard<std::mutex> guard(lock);
    auto const it = links.find(address);
    // The announced id must be the one setPeers gave for this address; another station answering
    // there is not accepted.
    if (it == links.end() || document.value("station_id", std::string()) != text(it->second.stationId)) return;
    // The group ids as the handler read them (booleans count as 0 or 1, fractions are cut).
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    // Both ids are read before the link is touched, so an unreadable one leaves an earlier
    // acceptance and its groups as they were. An absent id counts as group 0.
    if (!fields::readNumber(document, "topological_group_id", topologicalGroupId, true) ||
        !fields::readNumber(document, "energy_group_id", energyGroupId, true)) {
        return;
    }
    it->second.accepted = true;
    it->second.topologicalGroupId = topologicalGroupId;
    it->second.energyGroupId = energyGroupId;
}

// Tells only that the connection is up, which can be so before the peer's announce is accepted,
// and may be outdated once the lock is released.
bool PeerConnector::isOpen(zyl::String const& address) const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto const it = m_impl->links.find(text(address));
    return it != m_impl->links.end() && it->second.open;
}

// True means the message was queued for the loop, not that it arrived. Unlike the group sends it
// does not ask for an accepted announce, so it also works during the handshake.
bool PeerConnector::sendTo(zyl::String const& address, json const& message) {
    PeerConnectorImpl& impl = *m_impl;
    std::lock_guard<std::mutex> guard(impl.lock);
    auto const it = impl.links.find(text(address));
    if (it == impl.links.end() || !it->second.open) return false;
    impl.post(it->second.con, message.dump());
    return true;
}

void PeerConnector::broadcast(json const& message) {
    // The station's announce, its half of a link's handshake: also on links whose peer has not
    // announced itself yet. A peer that refused the first one (it did not trust this station
    // yet) takes a later one and only then announces itself on the link; without this the link
    // would stay silent both ways.
    m_impl->broadcast(message, [](PeerConnectorImpl::Link const&) { return true; }, false);
}

void PeerConnector::broadcastToTopologicalGroup(uint64_t groupId, json const& message) {
    // Links not yet accepted are left out by the shared broadcast; otherwise their initial id 0
    // would match a call for group 0.
    m_impl->broadcast(message, [groupId](PeerConnectorImpl::Link const& link) { return link.topologicalGroupId == groupId; });
}

void PeerConnector::broadcastToEnergyGroup(uint64_t groupId, json const& message) {
    m_impl->broadcast(message, [groupId](PeerConnectorImpl::Link const& link) { return link.energyGroupId == groupId; });
}

}  // namespace kesl::coordination
