#pragma once

// Test helpers for the OCPP 1.6 service: simulated charge points on the process-wide manager,
// a scratch working folder with the stack's schemas, the process's database, the ocpp-rpc
// central system of peers/cs16.js answering every station call, and a steady clock the test
// moves forward.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "../../ocpp/tests/node_peer.h"
#include "db_test_support.h"
#include "kesl/ocpp16/ocpp16_service.h"
#include "protocol_station_support.h"
#include "rfid_manager_support.h"
#include "support/log_lines.h"

namespace ocpp16test {

using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatorManager;
using stationtest::AuthorizedByE;
using stationtest::InternalId;

// A steady clock that stands still until the test moves it, so no time-out of the service falls
// due while a loaded machine runs the test slowly; failNext() makes the next reading throw.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() const {
        if (m_fail.exchange(false)) throw std::runtime_error("clock unreadable");
        return m_start + std::chrono::milliseconds(m_offsetMs.load());
    }
    void advance(std::chrono::seconds by) {
        m_offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
        if (m_moved) m_moved();
    }
    void failNext() { m_fail = true; }
    // Called after each advance(); set before the clock is read.
    void onAdvance(std::function<void()> moved) { m_moved = std::move(moved); }

private:
    std::function<void()> m_moved;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<long long> m_offsetMs{0};
    mutable std::atomic<bool> m_fail{false};
};

inline std::string text(const rapidjson::Value& value, const char* member) { return peertest::text(value, member); }
inline int number(const rapidjson::Value& value, const char* member) {
    return value.IsObject() && value.HasMember(member) && value[member].IsInt() ? value[member].GetInt() : -1;
}

class Ocpp16Station : public stationtest::SimulatedStation {
protected:
    static constexpr const char* kStatusesSent = "OCPP 1.6: Statuses of ";

    void SetUp() override {
        m_home = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        std::filesystem::create_directory_symlink(std::filesystem::path(KESL_SOURCE_DIR) / "schemas", m_dir / "schemas");
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_TRUE(cs.start("cs16.js", {}, {"CS16_STATION=1"}));
        service.setClock([this] { return clock.now(); });
        clock.onAdvance([this] { service.clockMoved(); });
    }

    void TearDown() override {
        service.destroy();
        cs.stop();
        stationtest::SimulatedStation::TearDown();
        dbtest::closeDatabase();
        std::filesystem::current_path(m_home);
    }

    nlohmann::json ocppObject() const {
        return {{"enabled", true},
                {"version", "1.6"},
                {"server_url", "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp"},
                {"station_id", "station-1"}};
    }

    // Starts the service and waits for its registration and the first status of each connector,
    // the worker's own (the stack announces the connectors on its own at the boot).
    // `settings`: more members of the service's object.
    void startService(unsigned int connectors, const nlohmann::json& settings = nlohmann::json::object()) {
        const size_t announced = log.count(kStatusesSent);
        nlohmann::json object = ocppObject();
        object.update(settings);
        service.init(object);
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(call("BootNotification"));
        ASSERT_TRUE(peertest::waitUntil([&] { return log.count(kStatusesSent) > announced; }));
        for (unsigned int c = 1; c <= connectors; ++c) ASSERT_TRUE(status(c)) << "connector " << c;
        ASSERT_TRUE(peertest::waitUntil(
            [this] { return service.connectionStatus() == kesl::protocol::ProtocolConnectionStatusE::Connected; }));
    }

    // The central system drops the link and refuses new ones until linkUp().
    void linkDown() {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(peertest::waitUntil(
            [this] { return service.connectionStatus() == kesl::protocol::ProtocolConnectionStatusE::Disconnected; }));
    }
    void linkUp() { cs.command(R"({"cmd":"refuse","on":false})"); }

    // Takes the next CALL of `method` (and matching `predicate`) the station made.
    peertest::NodePeer::Event call(const std::string& method,
                                   const std::function<bool(const rapidjson::Value&)>& predicate = nullptr,
                                   std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                return text(doc, "method") == method && (!predicate || predicate(doc["params"]));
            },
            timeout);
    }
    // No CALL of `method` arrives within a second.
    bool none(const std::string& method) { return !call(method, nullptr, std::chrono::milliseconds(1000)); }
    // Takes the next StatusNotification of the connector (with that status when given).
    peertest::NodePeer::Event status(unsigned int connector, const std::string& value = std::string()) {
        return call("StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, "connectorId") == static_cast<int>(connector) && (value.empty() || text(p, "status") == value);
        });
    }
    // A CALL of the central system; waits for the station's answer and returns its "status".
    std::string csCall(const std::string& method, const std::string& params) {
        const int before = cs.count("callResult") + cs.count("callError");
        cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
        if (!peertest::waitUntil([&] { return cs.count("callResult") + cs.count("callError") > before; })) {
            return "no answer";
        }
        auto isMethod = [&](const rapidjson::Document& doc) { return text(doc, "method") == method; };
        if (auto error = cs.waitFor("callError", isMethod, std::chrono::milliseconds(0))) {
            return "error " + text(*error, "code") + " " + text(*error, "message");
        }
        auto answer = cs.waitFor("callResult", isMethod, std::chrono::milliseconds(0));
        return answer ? text((*answer)["result"], "status") : "no answer";
    }
    void reply(const std::string& method, const std::string& rest) {
        cs.command(R"({"cmd":"reply","method":")" + method + R"(",)" + rest + "}");
        ASSERT_TRUE(cs.waitFor("replySet"));
    }

    static void act(InternalId id, SimActionKindE kind, const char* token = "",
                    AuthorizedByE by = AuthorizedByE::rfid) {
        SimAction action;
        action.kind = kind;
        action.token = zyl::String(token);
        action.authorizedBy = by;
        ASSERT_TRUE(SimulatorManager::instance().applyAction(id, action));
    }

    testsupport::LogLines log;
    testdir::ScratchDir m_dir;
    std::filesystem::path m_home;
    peertest::NodePeer cs;
    TestClock clock;
    rfidtest::FakeWebsocket websocket;
    kesl::Ocpp16Service service;
};

}  // namespace ocpp16test
