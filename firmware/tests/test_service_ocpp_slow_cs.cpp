// Black-box test of the transaction messages of the service with OCPP 1.6 and 2.0.1 against a
// central system that answers them late or never: each is sent within its attempts, the retry
// interval apart, the first answer to any send is taken, and the stop behind a slow start arrives.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

constexpr auto kPatience = std::chrono::seconds(90);
// The exchange settings of the table: 1 s call timeout, 3 attempts, 2 s apart
constexpr int kCallTimeoutMs = 1000;
constexpr int kAttempts = 3;
constexpr int kIntervalS = 2;
// A central system that never answers
constexpr int kNever = -1;

std::string jsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

struct SlowCase {
    const char* name;
    bool v16;
    // When the central system answers each transaction message, in ms; kNever: never
    int delayMs;
    // Sends of the start the central system sees
    int minSends;
    int maxSends;
};

class OcppSlowCentralSystem : public ::testing::TestWithParam<SlowCase> {
protected:
    void TearDown() override { endSession(service, cs); }

    void boot() {
        const bool v16 = GetParam().v16;
        ASSERT_TRUE(v16 ? cs.start("cs16.js", {}, {"CS16_STATION=1"}) : cs.start("cs20.js"));
        nlohmann::json config =
            nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["enabled"] = true;
        ocpp["version"] = v16 ? "1.6" : "2.0.1";
        ocpp["station_id"] = "slow-cs";
        nlohmann::json& endpoint = ocpp[v16 ? "ocpp16" : "ocpp20"];
        endpoint["server_url"] = "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp";
        endpoint["call_request_timeout_ms"] = kCallTimeoutMs;
        if (!v16) {
            // Other values than those the central system sets after the boot, which are obeyed
            endpoint["transaction_message_attempts"] = 1;
            endpoint["transaction_message_retry_interval"] = 9;
        }
        for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
        std::ofstream(dir / "config.json") << config.dump(2);
        fs::permissions(dir / "config.json", fs::perms(0600));
        fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(call("BootNotification")) << service->out();
        for (int c = 1; c <= 3; ++c) {
            ASSERT_TRUE(call("StatusNotification", [&](const rapidjson::Value& p) {
                return number(p, v16 ? "connectorId" : "evseId") == c;
            })) << "connector " << c << "\n" << service->out();
        }
        // The central system sets the attempts and their interval
        if (v16) {
            setKey("TransactionMessageAttempts", std::to_string(kAttempts));
            setKey("TransactionMessageRetryInterval", std::to_string(kIntervalS));
        } else {
            setVariable("MessageAttempts", std::to_string(kAttempts));
            setVariable("MessageAttemptInterval", std::to_string(kIntervalS));
        }
    }

    Event call(const std::string& method, const std::function<bool(const rapidjson::Value&)>& predicate = nullptr) {
        return callOf(cs, method, predicate, kPatience);
    }
    void setKey(const std::string& key, const std::string& value) {
        cs.command(R"({"cmd":"call","method":"ChangeConfiguration","params":{"key":")" + key + R"(","value":")" +
                   value + R"("}})");
        Event answer = cs.waitFor("callResult", [](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "ChangeConfiguration";
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Accepted") << key;
    }
    void setVariable(const std::string& name, const std::string& value) {
        cs.command(R"({"cmd":"call","method":"SetVariables","params":{"setVariableData":[{"attributeValue":")" + value +
                   R"(","component":{"name":"OCPPCommCtrlr"},"variable":{"name":")" + name +
                   R"(","instance":"TransactionEvent"}}]}})");
        Event answer = cs.waitFor("callResult", [](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "SetVariables";
        });
        ASSERT_TRUE(answer);
        const rapidjson::Value& results = member((*answer)["result"], "setVariableResult");
        ASSERT_TRUE(results.IsArray() && results.Size() == 1) << name;
        EXPECT_EQ(peertest::text(results[0], "attributeStatus"), "Accepted") << name;
    }
    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action", R"({"internal_id":101,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    }
    // The transaction messages are answered after the case's delay (1.6: the starts only, ids 1, 2, ...
    // in the order of the answers)
    void slowReplies() {
        const int delay = GetParam().delayMs;
        std::string answer = delay == kNever ? R"("none":true)" : R"("delayMs":)" + std::to_string(delay);
        if (GetParam().v16) {
            cs.command(R"({"cmd":"reply","method":"StartTransaction","result":{"transactionId":1,"idTagInfo":)"
                       R"({"status":"Accepted"}},"seq":"transactionId",)" +
                       answer + "}");
            ASSERT_TRUE(cs.waitFor("replySet"));
        } else {
            cs.command(R"({"cmd":"reply","id":1,"method":"TransactionEvent","result":{},)" + answer + "}");
            ASSERT_TRUE(cs.waitFor("ack"));
        }
    }
    std::string reportTransactionId() {
        return dbtest::sqliteTool(dir / "database",
                                  "SELECT transaction_id FROM charging_reports ORDER BY id DESC LIMIT 1;");
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
};

// One session (plug, authorise, charge, deauthorise) with the transaction messages answered late
// or never: the central system sees one start and one end of the transaction, the start sent at
// most attempts + 1 times and the retry interval apart, the end after it; the report holds the id
// the station took, or none when the start was never answered.
TEST_P(OcppSlowCentralSystem, EachTransactionStartsAndEndsOnceWithinItsAttempts) {
    const SlowCase& param = GetParam();
    boot();
    slowReplies();
    ASSERT_EQ(post("/cp/authorize", R"({"internal_id":101})").status, 200);
    act("connect_vehicle");
    act("start_charging");

    // Every transaction message until the end, in the order the central system got them
    std::vector<Event> messages;
    auto isTransactionMessage = [&](const rapidjson::Document& doc) {
        const std::string method = peertest::text(doc, "method");
        return param.v16 ? method == "StartTransaction" || method == "StopTransaction" : method == "TransactionEvent";
    };
    auto isEnd = [&](const Event& e) {
        return param.v16 ? peertest::text(*e, "method") == "StopTransaction"
                         : peertest::text((*e)["params"], "eventType") == "Ended";
    };
    auto isStart = [&](const Event& e) {
        return param.v16 ? peertest::text(*e, "method") == "StartTransaction"
                         : peertest::text((*e)["params"], "eventType") == "Started";
    };
    Event first = cs.waitFor("call", isTransactionMessage, kPatience);
    ASSERT_TRUE(first && isStart(first)) << service->out();
    messages.push_back(first);
    // The withdrawal comes while the start waits for its answer
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
    while (!isEnd(messages.back())) {
        Event next = cs.waitFor("call", isTransactionMessage, kPatience);
        ASSERT_TRUE(next) << "no end after " << messages.size() << " messages\n" << service->out();
        messages.push_back(next);
    }
    const size_t untilEnd = messages.size();
    // 2.0.1: the end, answered as late, may go out again; then nothing more of the transaction
    while (Event next = cs.waitFor("call", isTransactionMessage,
                                   std::chrono::milliseconds(kCallTimeoutMs) + std::chrono::seconds(kIntervalS + 3))) {
        messages.push_back(next);
    }
    for (size_t i = untilEnd; i < messages.size(); ++i) {
        EXPECT_FALSE(param.v16) << "a message after the stop: " << jsonText(*messages[i]);
        EXPECT_TRUE(isEnd(messages[i])) << "a message after the end: " << jsonText(*messages[i]);
        EXPECT_EQ(jsonText((*messages[i])["params"]), jsonText((*messages[untilEnd - 1])["params"]))
            << "another end";
    }

    std::vector<long long> startTimes;
    std::set<std::string> startPayloads;
    std::map<std::string, int> sendsOf;  // 2.0.1: of each event, by seqNo
    for (const Event& e : messages) {
        const rapidjson::Value& params = (*e)["params"];
        if (isStart(e)) {
            startTimes.push_back((*e).HasMember("t") ? (*e)["t"].GetInt64() : 0);
            startPayloads.insert(jsonText(params));
        }
        if (!param.v16) ++sendsOf[std::to_string(number(params, "seqNo"))];
    }
    // One start, sent within its attempts
    EXPECT_EQ(startPayloads.size(), 1u) << "every send of the start is the same start";
    EXPECT_GE(static_cast<int>(startTimes.size()), param.minSends) << service->out();
    EXPECT_LE(static_cast<int>(startTimes.size()), param.maxSends) << service->out();
    for (size_t i = 1; param.v16 && i < startTimes.size(); ++i) {
        EXPECT_GE(startTimes[i] - startTimes[i - 1], kIntervalS * 1000 - 100) << "send " << i;
    }
    for (const auto& sends : sendsOf) EXPECT_LE(sends.second, kAttempts + 1) << "seqNo " << sends.first;

    const rapidjson::Value& end = (*messages.back())["params"];
    if (param.v16) {
        // The id of the first answer, or 0 for a start never answered
        const int expected = param.delayMs == kNever ? 0 : 1;
        EXPECT_EQ(number(end, "transactionId"), expected);
        if (expected == 0) {
            // Settled with one line before its stop went out; the report names no id
            const std::string out = service->out();
            const std::string settled = "got no usable answer after " + std::to_string(kAttempts + 1) + " send(s)";
            EXPECT_NE(out.find(settled), std::string::npos) << out;
            EXPECT_EQ(out.find(settled), out.rfind(settled)) << "one line";
            EXPECT_EQ(reportTransactionId(), "");
        } else {
            ASSERT_TRUE(peertest::waitUntil([&] { return reportTransactionId() == "1"; }, kPatience))
                << "report: " << reportTransactionId() << "\n" << service->out();
        }
    } else {
        const std::string id = peertest::text(member(end, "transactionInfo"), "transactionId");
        EXPECT_EQ(id, peertest::text(member((*messages.front())["params"], "transactionInfo"), "transactionId"));
        ASSERT_TRUE(peertest::waitUntil([&] { return reportTransactionId() == id; }, kPatience))
            << "report: " << reportTransactionId() << "\n" << service->out();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, OcppSlowCentralSystem,
    ::testing::Values(
        // The table's delays at the default settings (2 s call timeout, 5 s apart) are 0, 1.5 s,
        // 4 s, 9 s and never: in time, late before the next send, late after it, never
        SlowCase{"Ocpp16InTime", true, 0, 1, 1}, SlowCase{"Ocpp16JustInTime", true, 300, 1, 1},
        SlowCase{"Ocpp16LateBeforeTheNextSend", true, 1800, 1, 1},
        SlowCase{"Ocpp16LateAfterTheNextSend", true, 4500, 1, 2},
        SlowCase{"Ocpp16Never", true, kNever, kAttempts + 1, kAttempts + 1},
        SlowCase{"Ocpp201InTime", false, 0, 1, 1}, SlowCase{"Ocpp201JustInTime", false, 300, 1, 1},
        SlowCase{"Ocpp201LateBeforeTheNextSend", false, 1800, 1, 1},
        SlowCase{"Ocpp201LateAfterTheNextSend", false, 4500, 1, 2},
        SlowCase{"Ocpp201Never", false, kNever, kAttempts + 1, kAttempts + 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
