/*
 * Plays a service whose calls only count themselves and flip flags, while the test presets results
 * and reads the traces through public atomics. registerStub() gives the object to the registry and
 * hands the same pointer back, so code under test and the test work on one instance. That instance
 * outlasts a single test, so reset() is what separates one use from the next.
 */
#pragma once

// Test helper: a protocol service whose state the test sets and whose calls it counts, filed in
// the process-wide registry.

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/protocol/protocol_service.h"

namespace prototest {

using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolTypeE;

// A protocol service whose state the test sets and whose calls it counts.
class RecordingService : public kesl::protocol::IProtocolService {
public:
    RecordingService(ProtocolTypeE type, const char* name) : m_type(type), m_name(name) {}
    // startResult sets the return value alone: with it false the call is still counted and
    // isRunning still turns true.
    bool start() override {
        ++starts;
        isRunning = true;
        return startResult.load();
    }
    void stop() override {
        ++stops;
        isRunning = false;
    }
    bool running() const override { return isRunning.load(); }
    zyl::ErrorE configLoad() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return m_type; }
    const char* name() const override { return m_name; }
    ProtocolConnectionStatusE connectionStatus() const override { return status.load(); }
    nlohmann::json statusJson() const override {
        nlohmann::json out{{"running", isRunning.load()},
                           {"connected", status.load() == ProtocolConnectionStatusE::Connected},
                           {"connection_status", kesl::protocol::protocolConnectionStatusToString(status.load())}};
        // Error text depends on the type alone, not on the state: mqtt carries it in this key,
        // modbus_tcp through lastError().
        if (m_type == ProtocolTypeE::mqtt) out["last_error"] = "broker gone";
        return out;
    }
    nlohmann::json configJson() const override { return nlohmann::json::object(); }
    bool applyConfig(const nlohmann::json& config) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        applied.push_back(config);
        return true;
    }
    zyl::String lastError() const override { return m_type == ProtocolTypeE::modbus_tcp ? "port busy" : ""; }

    // Back to a fresh, stopped service.
    void reset() {
        isRunning = false;
        startResult = true;
        status = ProtocolConnectionStatusE::Disconnected;
        starts = 0;
        stops = 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        applied.clear();
    }

    std::vector<nlohmann::json> appliedConfigs() {
        // Returns a copy made under the lock, so a caller can walk it while applyConfig() appends.
        std::lock_guard<std::mutex> lock(m_mutex);
        return applied;
    }

    std::atomic<bool> isRunning{false};
    std::atomic<bool> startResult{true};
    std::atomic<ProtocolConnectionStatusE> status{ProtocolConnectionStatusE::Disconnected};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    ProtocolTypeE m_type;
    // Only the pointer is kept, so the name must outlive the service, as a string literal does.
    const char* m_name;
    std::mutex m_mutex;
    std::vector<nlohmann::json> applied;
};

inline RecordingService* registerStub(ProtocolTypeE type, const char* name) {
    auto* service = new RecordingService(type, name);
    // The UniquePtr takes ownership here; callers must not delete the returned pointer.
    kesl::protocol::ProtocolProxyManager::instance().registerService(
        zyl::UniquePtr<kesl::protocol::IProtocolService>(service));
    return service;
}

}  // namespace prototest
