#pragma once

// Several coordination stacks in one process, as stations of one site: each has its own
// websocket server on a loopback port, its own connector and its own coordination service,
// and every station pins every other's key (the lower id dials, as in the field).
//
//   coordtest::CoordinationCluster cluster({/*stations*/ 4});
//   cluster.start();                                  // pumps every service's worker pass
//   ASSERT_TRUE(cluster.waitConnected());             // every station lists every other
//   cluster[0].service.setMessageHandler(...);        // plug a component in
//   cluster.kill(0);                                  // the station drops off the network
//   cluster.split({{0, 1}, {2, 3}});                  // the links between the sides go down
//
// The stations share one clock, `now()`: wall-clock-like milliseconds that run `speed` times
// faster than real time (so timeouts of tens of seconds pass in a few), plus whatever
// `advance` added. Components under test take `clock()` as their clock. The fixture drives the
// services' worker passes itself (`tick()` every `pumpMs` of real time) instead of their
// threads, so a pass can also be run by hand (`pump()`) while the pump is not started.
// While the pump runs, the clock goes no further than two pump periods past the start of the
// last pass: a loaded machine that stalls the process stalls the clock with it, instead of
// making every message in flight that many times older and every peer look silent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <websocketpp/common/network.hpp>

#include "kesl/coordination/peer_connector.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/kesl_device/device_records.h"
#include "ws_test_support.h"

namespace coordtest {

// One station of the cluster.
struct ClusterStation {
    ClusterStation(std::string stationId, std::function<int64_t()> clock, uint64_t energyGroup, uint64_t topologicalGroup)
        : id(std::move(stationId)), server(loopback()), service(std::move(clock)) {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(energyGroup);
        group.topological_group_id.set(topologicalGroup);
        service.initialize(group);
        service.setStationId(id.c_str());
        EXPECT_TRUE(service.authenticator().generateKeyPair());
        service.setWebSocketService(&server.service);
        server.service.setCoordinationMessageHandler([this](nlohmann::json const& message, zyl::String const& address) {
            return service.handleMessage(message, address);
        });
        service.attachConnector(&connector);
    }
    ~ClusterStation() { shutDown(); }
    ClusterStation(ClusterStation const&) = delete;
    ClusterStation& operator=(ClusterStation const&) = delete;

    // "127.0.0.1:port" of its websocket server.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Its trust-list entry as the other stations hold it.
    nlohmann::json trustEntry() const {
        return {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}, {"address", address()}};
    }
    // True while the station's table lists the other station.
    bool sees(std::string const& other) const {
        for (auto const& station : service.getConnectedStationsVector()) {
            if (std::string(station.stationId.c_str()) == other) return true;
        }
        return false;
    }
    bool alive() const { return live.load(); }

    // Off the network: its server and connector close, its service takes no more passes.
    void shutDown() {
        if (!live.exchange(false)) return;
        server.service.setCoordinationMessageHandler(nullptr);
        service.attachConnector(nullptr);
        service.setWebSocketService(nullptr);
        server.service.stop();
    }

    static kesl::ws::WebsocketSettings loopback() {
        kesl::ws::WebsocketSettings settings;
        settings.port = 0;
        settings.bindAddress = "127.0.0.1";
        return settings;
    }

    const std::string id;
    wstest::Server server;
    const uint16_t port = server.service.boundPort();
    kesl::coordination::PeerConnector connector;
    kesl::coordination::StationCoordinationService service;
    std::atomic<bool> live{true};
};

struct ClusterOptions {
    size_t stations = 4;
    uint64_t energyGroup = 1;
    uint64_t topologicalGroup = 2;
    // How much faster than real time the shared clock runs.
    int64_t speed = 1;
    // Real milliseconds between two worker passes of each service while the pump runs.
    int64_t pumpMs = 50;
};

class CoordinationCluster {
public:
    using Options = ClusterOptions;
    static constexpr int64_t START_MS = 1767000000000;

    explicit CoordinationCluster(Options options = Options()) : m_options(options) {
        // websocketpp finds the byte order on its first frame, in a static it writes without a
        // lock: with several connections' threads in one process, that first write races.
        (void)websocketpp::lib::net::_htonll(0);
        for (size_t i = 0; i < options.stations; ++i) {
            m_stations.push_back(std::make_unique<ClusterStation>(stationId(i), clock(), options.energyGroup,
                                                                  options.topologicalGroup));
        }
        for (auto& station : m_stations) {
            nlohmann::json trust = nlohmann::json::array();
            for (auto const& other : m_stations) {
                if (other != station) trust.push_back(other->trustEntry());
            }
            station->service.loadTrustedPeers(trust);
        }
    }
    ~CoordinationCluster() {
        stop();
        for (auto& station : m_stations) station->shutDown();
    }
    CoordinationCluster(CoordinationCluster const&) = delete;
    CoordinationCluster& operator=(CoordinationCluster const&) = delete;

    // Ids "S1", "S2", ... in table order (S1 sorts first and dials everyone).
    static std::string stationId(size_t index) { return "S" + std::to_string(index + 1); }

    size_t size() const { return m_stations.size(); }
    ClusterStation& operator[](size_t index) { return *m_stations.at(index); }
    ClusterStation& station(std::string const& id) {
        for (auto& station : m_stations) {
            if (station->id == id) return *station;
        }
        throw std::out_of_range("no station " + id);
    }

    // The shared clock, ms since the epoch.
    int64_t now() const {
        const auto real = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(m_clockLock);
        return START_MS + m_offset.load() + clockAt(real);
    }
    std::function<int64_t()> clock() const {
        return [this] { return now(); };
    }
    // Moves the shared clock on at once.
    void advance(int64_t ms) { m_offset += ms; }

    // One worker pass of every live service.
    void pump() {
        anchorClock();
        const int64_t at = now();
        const int64_t last = m_lastPass.exchange(at);
        if (last != 0) {
            for (int64_t longest = m_longestGap.load(); at - last > longest;) {
                if (m_longestGap.compare_exchange_weak(longest, at - last)) break;
            }
        }
        for (auto& station : m_stations) {
            if (station->alive()) station->service.tick();
        }
    }
    // The longest time on the shared clock between the starts of two passes since the last call
    // (a late pass sees a deadline that much later; while the pump runs, two pump periods at most).
    int64_t takeLongestPassGap() { return m_longestGap.exchange(0); }
    // Runs pump() every pumpMs on a thread of the fixture until stop().
    void start() {
        std::lock_guard<std::mutex> guard(m_pumpLock);
        if (m_pump.joinable()) return;
        m_stopping = false;
        anchorClock(true);
        m_pump = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_pumpLock);
            while (!m_stopping) {
                lock.unlock();
                pump();
                lock.lock();
                m_pumpWake.wait_for(lock, std::chrono::milliseconds(m_options.pumpMs), [this] { return m_stopping; });
            }
        });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(m_pumpLock);
            m_stopping = true;
        }
        m_pumpWake.notify_all();
        if (m_pump.joinable()) m_pump.join();
        anchorClock(false);
    }

    // Takes the station off the network (its peers see it fall silent).
    void kill(size_t index) { m_stations.at(index)->shutDown(); }

    // The links between stations of different `sides` go down (a switch restarts, a cable
    // drops), every key stays pinned: the station that dials another one dials an address where
    // nobody listens. Each station's trust list is loaded anew.
    void split(std::vector<std::vector<size_t>> const& sides) {
        auto sideOf = [&](size_t index) {
            for (size_t side = 0; side < sides.size(); ++side) {
                for (size_t member : sides[side]) {
                    if (member == index) return side;
                }
            }
            return sides.size();
        };
        for (size_t i = 0; i < m_stations.size(); ++i) {
            nlohmann::json trust = nlohmann::json::array();
            for (size_t j = 0; j < m_stations.size(); ++j) {
                if (j == i) continue;
                nlohmann::json entry = m_stations[j]->trustEntry();
                if (sideOf(i) != sideOf(j)) entry["address"] = "127.0.0.1:1";
                trust.push_back(std::move(entry));
            }
            m_stations[i]->service.loadTrustedPeers(trust);
        }
    }
    // Every link up again.
    void heal() { split({}); }

    // Every live station's table lists every other live station.
    bool connected() const {
        for (auto const& station : m_stations) {
            if (!station->alive()) continue;
            for (auto const& other : m_stations) {
                if (other != station && other->alive() && !station->sees(other->id)) return false;
            }
        }
        return true;
    }
    // Waits until connected(); needs the pump running.
    bool waitConnected(std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) const {
        return waitFor([this] { return connected(); }, timeout);
    }
    // Waits until `condition` holds, for `timeout` of real time as the shared clock counts it:
    // at most speed * timeout on the clock, so that a stall of the machine, which stalls the
    // clock, does not count against what the stations had to do in that time.
    bool waitFor(std::function<bool()> const& condition,
                 std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) const {
        const int64_t until = now() + m_options.speed * timeout.count();
        // A pump that no longer runs at all.
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!condition()) {
            if (now() > until || std::chrono::steady_clock::now() > ceiling) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    // The clock's ms since START_MS (without `advance`) at `real`; under m_clockLock.
    int64_t clockAt(std::chrono::steady_clock::time_point real) const {
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(real - m_anchorReal).count();
        if (m_paced) elapsed = std::min(elapsed, 2 * m_options.pumpMs);
        return m_anchorMs + m_options.speed * std::max<int64_t>(elapsed, 0);
    }
    // The clock goes on from where it is now; `paced`: bounded by the pump's passes from here.
    void anchorClock(std::optional<bool> paced = std::nullopt) {
        const auto real = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(m_clockLock);
        m_anchorMs = clockAt(real);
        m_anchorReal = real;
        if (paced) m_paced = *paced;
    }

    Options m_options;
    mutable std::mutex m_clockLock;
    std::chrono::steady_clock::time_point m_anchorReal = std::chrono::steady_clock::now();
    int64_t m_anchorMs = 0;
    bool m_paced = false;
    std::atomic<int64_t> m_offset{0};
    std::atomic<int64_t> m_lastPass{0};
    std::atomic<int64_t> m_longestGap{0};
    std::vector<std::unique_ptr<ClusterStation>> m_stations;
    std::mutex m_pumpLock;
    std::condition_variable m_pumpWake;
    bool m_stopping = false;
    std::thread m_pump;
};

}  // namespace coordtest
