#pragma once

// Test helpers for the protocol services: the process's config.json, simulated charge points on
// the process-wide charge-point manager, their statuses, and free loopback ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "cp_manager_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"

namespace stationtest {

using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::general::GeneralStatus;

// The process stops the service asked for (a reset's), for kesl::service::setProcessStopHook:
// countProcessStop is the hook.
struct ProcessStops {
    std::mutex lock;
    std::condition_variable asked;
    int count = 0;
};
inline ProcessStops& processStopsAsked() {
    static ProcessStops stops;
    return stops;
}
inline void countProcessStop() {
    ProcessStops& stops = processStopsAsked();
    {
        std::lock_guard<std::mutex> lock(stops.lock);
        ++stops.count;
    }
    stops.asked.notify_all();
}
inline int processStops() {
    ProcessStops& stops = processStopsAsked();
    std::lock_guard<std::mutex> lock(stops.lock);
    return stops.count;
}
// Until more than `seen` were asked, `bound` at most.
inline bool waitProcessStops(int seen, std::chrono::milliseconds bound) {
    ProcessStops& stops = processStopsAsked();
    std::unique_lock<std::mutex> lock(stops.lock);
    return stops.asked.wait_for(lock, bound, [&] { return stops.count > seen; });
}

// A loopback port that was free a moment ago, below the ephemeral range, which the kernel hands
// out to every connect() and bind to port 0 on the machine: one of those could take a port of
// that range between this look and the caller's bind. Each process starts at its own place.
inline uint16_t freePort() {
    static const unsigned int low = [] {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned int from = 0;
        return range >> from && from > 12000 ? from : 32768u;
    }();
    constexpr unsigned int kFirst = 10000;
    static std::atomic<unsigned int> looked{static_cast<unsigned int>(::getpid()) * 7919u};
    for (unsigned int tried = 0; tried < low - kFirst; ++tried) {
        const auto port = static_cast<uint16_t>(kFirst + looked++ % (low - kFirst));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

inline void setProtocols(const nlohmann::json& section) {
    cptest::configFile();
    kesl::ConfigManager::instance().setSection("protocols", section);
}

// Every charging simulated charge point's register grows by `wh` (no power is granted to the
// simulator here, so the energy is added to its own register by hand), and the tick tells it.
inline void chargeStep(float wh) {
    kesl::cp::simulator::SimulatorManager& simulator = kesl::cp::simulator::SimulatorManager::instance();
    {
        zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
        for (auto& entry : simulator.cps) {
            if (!entry.second.chargingActive) continue;
            entry.second.sessionEnergyWh += wh;
            entry.second.overallEnergyWh += wh;
        }
    }
    simulator.tickAll();
}

// Simulated charge points added at run time (no tick thread), removed at the end.
class SimulatedStation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cptest::configFile();
        GeneralCPManager::instance().registerVendorManager(
            &kesl::cp::simulator::SimulatorVendorManager::instance());
    }

    void TearDown() override {
        for (InternalId id : m_added) kesl::cp::simulator::SimulatorManager::instance().removeCP(id);
    }

    InternalId addChargePoint() {
        const InternalId id = kesl::cp::simulator::SimulatorManager::instance().addCP(
            kesl::cp::common::CurrentFlowE::ac, "Bay", "cable", "type2", "3-phase", 0, 0.25f, 1.0f,
            InternalId(), false, false);
        EXPECT_NE(id.value(), 0u);
        m_added.push_back(id);
        return id;
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    static GeneralStatus status(InternalId id) {
        GeneralStatus out;
        EXPECT_EQ(manager().userGetStatus(id, out), zyl::ErrorE::Ok);
        return out;
    }

    // Posts the charge point's status as its hardware would, changed by `edit`.
    static void setStatus(InternalId id, const std::function<void(GeneralStatus&)>& edit) {
        GeneralStatus s = status(id);
        edit(s);
        manager().updateCPStatus(id, s);
    }

    // The position of a charge point in the manager's id list.
    static size_t position(InternalId id) {
        const std::vector<InternalId> ids = manager().getIds();
        for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id) return i;
        }
        ADD_FAILURE() << "charge point not registered";
        return 0;
    }

    std::vector<InternalId> m_added;
};

}  // namespace stationtest
