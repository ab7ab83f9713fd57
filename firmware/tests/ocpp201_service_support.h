#pragma once

// Test helpers for the OCPP 2.0.1 service: simulated charge points on the process-wide manager,
// a scratch working folder with the stack's schemas, the process's database, the ocpp-rpc
// central system of peers/cs20.js, and clocks the test moves forward.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "../../ocpp/tests/node_peer.h"
#include "db_test_support.h"
#include "kesl/ocpp201/ocpp201_service.h"
#include "protocol_station_support.h"
#include "rfid_manager_support.h"
#include "support/log_lines.h"

namespace ocpp201test {

using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatorManager;
using kesl::protocol::ProtocolConnectionStatusE;
using stationtest::AuthorizedByE;
using stationtest::InternalId;

// The real clocks plus an offset the test adds to.
class TestClocks {
public:
    std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now() + offset(); }
    std::chrono::system_clock::time_point system() const { return std::chrono::system_clock::now() + offset(); }
    void advance(std::chrono::seconds by) {
        m_offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
        if (m_moved) m_moved();
    }
    // Called after each advance(); set before the clocks are read.
    void onAdvance(std::function<void()> moved) { m_moved = std::move(moved); }

private:
    std::function<void()> m_moved;
    std::chrono::milliseconds offset() const { return std::chrono::milliseconds(m_offsetMs.load()); }
    std::atomic<long long> m_offsetMs{0};
};

inline std::string text(const rapidjson::Value& value, const char* member) { return peertest::text(value, member); }
inline int number(const rapidjson::Value& value, const char* member) {
    return value.IsObject() && value.HasMember(member) && value[member].IsInt() ? value[member].GetInt() : -1;
}
inline const rapidjson::Value& member(const rapidjson::Value& value, const char* name) {
    static const rapidjson::Value kNull;
    return value.IsObject() && value.HasMember(name) ? value[name] : kNull;
}

class Ocpp201Station : public stationtest::SimulatedStation {
protected:
    void SetUp() override {
        m_home = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        std::filesystem::create_directory_symlink(std::filesystem::path(KESL_SOURCE_DIR) / "schemas", m_dir / "schemas");
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_TRUE(cs.start("cs20.js"));
        service.setClocks([this] { return clocks.steady(); }, [this] { return clocks.system(); });
        clocks.onAdvance([this] { service.clockMoved(); });
    }

    void TearDown() override {
        service.destroy();
        EXPECT_EQ(cs.count("strictValidationFailure"), 0);
        cs.stop();
        stationtest::SimulatedStation::TearDown();
        dbtest::closeDatabase();
        std::filesystem::current_path(m_home);
    }

    nlohmann::json ocppObject() const {
        return {{"enabled", true},
                {"version", "2.0.1"},
                {"server_url", "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp"},
                {"station_id", "station-1"}};
    }

    // Starts the service (with `ocpp` as its settings); with `evses`, waits for its registration and
    // each EVSE's first status.
    void startService(int evses) { startService(evses, ocppObject()); }
    void startService(int evses, const nlohmann::json& ocpp) {
        service.init(ocpp);
        ASSERT_TRUE(service.start());
        if (evses < 0) return;
        ASSERT_TRUE(call("BootNotification"));
        for (int e = 1; e <= evses; ++e) ASSERT_TRUE(status(e)) << "EVSE " << e;
        ASSERT_TRUE(peertest::waitUntil([this] { return service.connectionStatus() == ProtocolConnectionStatusE::Connected; }));
    }

    // Takes the next CALL of `method` (matching `predicate`) the station made.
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
    // The next StatusNotification of the EVSE (with that status when given).
    peertest::NodePeer::Event status(int evse, const std::string& value = std::string()) {
        return call("StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, "evseId") == evse && (value.empty() || text(p, "connectorStatus") == value);
        });
    }
    // The next TransactionEvent of `type` on the EVSE.
    peertest::NodePeer::Event event(const std::string& type, int evse) {
        return call("TransactionEvent", [&](const rapidjson::Value& p) {
            return text(p, "eventType") == type && number(member(p, "evse"), "id") == evse;
        });
    }
    // A CALL of the central system; waits for the station's answer and returns its "status".
    std::string csCall(const std::string& method, const std::string& params) {
        auto answer = csAnswer(method, params);
        if (!answer) return "no answer";
        if (text(*answer, "ev") == "callError") return "error " + text(*answer, "message");
        return text((*answer)["result"], "status");
    }
    peertest::NodePeer::Event csAnswer(const std::string& method, const std::string& params) {
        cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
        auto isMethod = [&](const rapidjson::Document& doc) {
            return text(doc, "method") == method && (text(doc, "ev") == "callResult" || text(doc, "ev") == "callError");
        };
        peertest::NodePeer::Event found;
        peertest::waitUntil([&] {
            found = cs.waitFor("callResult", isMethod, std::chrono::milliseconds(0));
            if (!found) found = cs.waitFor("callError", isMethod, std::chrono::milliseconds(0));
            return static_cast<bool>(found);
        });
        return found;
    }
    // How the central system answers later CALLs of `method` (members after "method").
    void reply(const std::string& method, const std::string& rest) { ack(R"("cmd":"reply","method":")" + method + R"(",)" + rest); }
    void ack(const std::string& members) {
        const std::string id = std::to_string(++m_commands);
        cs.command("{" + members + R"(,"id":)" + id + "}");
        ASSERT_TRUE(cs.waitFor("ack", [&](const rapidjson::Document& doc) { return number(doc, "id") == std::stoi(id); }));
    }

    static void act(InternalId id, SimActionKindE kind, const char* token = "", AuthorizedByE by = AuthorizedByE::rfid) {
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
    TestClocks clocks;
    rfidtest::FakeWebsocket websocket;
    kesl::Ocpp201Service service;
    int m_commands = 0;
};

}  // namespace ocpp201test
