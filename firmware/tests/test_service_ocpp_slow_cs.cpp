// Black-box test of the transaction messages of the service with OCPP 1.6 and 2.0.1 against a
// central system that answers them late or never: each is sent within its attempts, the retry
// interval apart, the first answer to any send is taken, also after the last send gave up, the
// stop behind a slow start arrives with its id, and every id the central system hands out is ended
// once.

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
#include <algorithm>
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
    // 1.6: a start never answered waits for its answer after its last send, and no stop names an
    // id it never got
    const bool noStop = param.v16 && param.delayMs == kNever;
    if (noStop) {
        ASSERT_TRUE(service->waitForStdout("got no answer after " + std::to_string(kAttempts + 1) +
                                           " send(s) : it waits for its answer"))
            << service->out();
    }
    while (!noStop && !isEnd(messages.back())) {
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
    for (size_t i = untilEnd; i < messages.size() && !noStop; ++i) {
        EXPECT_TRUE(isEnd(messages[i])) << "a message after the end: " << jsonText(*messages[i]);
        const rapidjson::Value& params = (*messages[i])["params"];
        if (param.v16) {
            // Only the stop of a further id handed out for the start: it delivered nothing
            EXPECT_NE(number(params, "transactionId"), number((*messages[untilEnd - 1])["params"], "transactionId"));
            EXPECT_EQ(peertest::text(params, "reason"), "Other") << jsonText(params);
            EXPECT_EQ(peertest::text(params, "timestamp"), peertest::text((*messages.front())["params"], "timestamp"));
            EXPECT_EQ(number(params, "meterStop"), number((*messages.front())["params"], "meterStart"));
        } else {
            EXPECT_EQ(jsonText(params), jsonText((*messages[untilEnd - 1])["params"])) << "another end";
        }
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

    const rapidjson::Value& end = (*messages[untilEnd - 1])["params"];
    if (param.v16) {
        if (noStop) {
            // Said once; no stop, and the report names no id
            const std::string out = service->out();
            const std::string waits = "got no answer after " + std::to_string(kAttempts + 1) + " send(s)";
            EXPECT_EQ(out.find(waits), out.rfind(waits)) << "one line";
            for (const Event& e : messages) EXPECT_TRUE(isStart(e)) << jsonText(*e);
            EXPECT_EQ(reportTransactionId(), "");
        } else {
            // The id of the first answer
            EXPECT_EQ(number(end, "transactionId"), 1);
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

// The central system's ledger with a slow central system, one session each (authorise, plug,
// charge, withdraw the authorisation): every transaction id it hands out in answer to any send of
// the StartTransaction is stopped exactly once, the kept one with the session's end and each other
// one at once; no frame names an id it never gave (0, -1); the report holds the kept id. 2.0.1: a
// TransactionEvent answered after its last send gave up is taken; the give-up is said once with its
// seqNo, and while its Started event is unanswered the next event names the idToken.
struct LedgerCase {
    const char* name;
    bool v16;
    // config.json's settings ("protocols"."ocpp"); -1: the default
    int callTimeoutMs;
    int attempts;
    int intervalS;
    // Every transaction message is answered this late
    int delayMs;
    // Withdraw the authorisation once the start is answered (else at its first send)
    bool chargeUntilAnswered;
    // Sends of the start (1.6) or of the Started event (2.0.1)
    int starts;
    // Also right where a send again and an answer to the send before are due at one instant,
    // either may come first (0: none)
    int orStarts = 0;
};

// A station of three charge points (101-103 on connectors 1-3) and its central system, which
// answers the transaction messages as `param` says.
class SlowCsStation : public ::testing::Test {
protected:
    void TearDown() override { endSession(service, cs); }

    void boot(const LedgerCase& param) {
        ASSERT_TRUE(param.v16 ? cs.start("cs16.js", {}, {"CS16_STATION=1", "CS16_LOG_ANSWERS=1"})
                              : cs.start("cs20.js", {}, {"CS20_LOG_ANSWERS=1"}));
        nlohmann::json config = simStation(param.v16, cs.port(), false);
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        if (param.callTimeoutMs >= 0) ocpp["call_request_timeout_ms"] = param.callTimeoutMs;
        if (param.attempts >= 0) ocpp["transaction_message_attempts"] = param.attempts;
        if (param.intervalS >= 0) ocpp["transaction_message_retry_interval"] = param.intervalS;
        ASSERT_NO_FATAL_FAILURE(bootStation(service, base, cs, dir.path(), config, param.v16, kPatience));
        const std::string delay = std::to_string(param.delayMs);
        if (param.v16) {
            // Ids 100, 101, ... in the order of the answers
            cs.command(R"({"cmd":"reply","method":"StartTransaction","result":{"transactionId":100,"idTagInfo":)"
                       R"({"status":"Accepted"}},"seq":"transactionId","delayMs":)" + delay + "}");
            ASSERT_TRUE(cs.waitFor("replySet"));
        } else {
            cs.command(R"({"cmd":"reply","id":1,"method":"TransactionEvent","result":{},"delayMs":)" + delay + "}");
            ASSERT_TRUE(cs.waitFor("ack"));
        }
    }
    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(const std::string& type, int point = 101) {
        const httptest::Reply reply = post("/simulator/action", R"({"internal_id":)" + std::to_string(point) +
                                                                    R"(,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    }
    std::string reportTransactionId() {
        return dbtest::sqliteTool(dir / "database",
                                  "SELECT transaction_id FROM charging_reports ORDER BY id DESC LIMIT 1;");
    }
    // Takes the calls and answers seen so far, waiting up to `wait` for the next call
    void collect(std::chrono::milliseconds wait) {
        if (Event call = cs.waitFor("call", nullptr, wait)) calls.push_back(call);
        while (Event answer = cs.waitFor("answer", nullptr, std::chrono::milliseconds(0))) answers.push_back(answer);
    }
    std::vector<Event> of(const std::vector<Event>& events, const std::string& method) const {
        std::vector<Event> found;
        for (const Event& e : events) {
            if (peertest::text(*e, "method") == method) found.push_back(e);
        }
        return found;
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    std::vector<Event> calls;
    std::vector<Event> answers;
};

class OcppSlowLedger : public SlowCsStation, public ::testing::WithParamInterface<LedgerCase> {};

TEST_P(OcppSlowLedger, EveryIdHandedOutEndsOnce) {
    const LedgerCase& param = GetParam();
    boot(param);
    ASSERT_EQ(post("/cp/authorize", R"({"internal_id":101})").status, 200);
    act("connect_vehicle");
    act("start_charging");
    const std::string startMethod = param.v16 ? "StartTransaction" : "TransactionEvent";
    auto isStart = [&](const Event& e) {
        return peertest::text(*e, "method") == startMethod &&
               (param.v16 || peertest::text((*e)["params"], "eventType") == "Started");
    };
    while (std::none_of(calls.begin(), calls.end(), isStart)) {
        const size_t before = calls.size();
        collect(kPatience);
        ASSERT_GT(calls.size(), before) << "no start\n" << service->out();
    }
    if (param.chargeUntilAnswered) {
        // The transaction's readings flow while the start waits and after its answer
        ASSERT_TRUE(peertest::waitUntil([&] { collect(std::chrono::milliseconds(200));
                                              return !of(answers, startMethod).empty(); }, kPatience))
            << service->out();
    }
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);

    if (param.v16) {
        // Until every send is answered and every id handed out is stopped
        auto closed = [&] {
            const std::vector<Event> starts = of(calls, "StartTransaction");
            const std::vector<Event> handedOut = of(answers, "StartTransaction");
            if (handedOut.size() < starts.size()) return false;
            for (const Event& a : handedOut) {
                const int id = number((*a)["result"], "transactionId");
                const std::vector<Event> stops = of(calls, "StopTransaction");
                if (std::none_of(stops.begin(), stops.end(),
                                 [&](const Event& s) { return number((*s)["params"], "transactionId") == id; })) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(peertest::waitUntil([&] {
            collect(std::chrono::milliseconds(200));
            return closed();
        }, kPatience)) << service->out();
        // Nothing more of the transaction comes
        for (Event next; (next = cs.waitFor("call", nullptr, std::chrono::seconds(3)));) calls.push_back(next);

        const std::vector<Event> starts = of(calls, "StartTransaction");
        const int sent = static_cast<int>(starts.size());
        EXPECT_TRUE(sent == param.starts || (param.orStarts != 0 && sent == param.orStarts))
            << sent << " starts\n" << service->out();
        std::map<int, int> stopsOf;
        for (const Event& s : of(calls, "StopTransaction")) ++stopsOf[number((*s)["params"], "transactionId")];
        std::set<int> handedOut;
        for (const Event& a : of(answers, "StartTransaction")) handedOut.insert(number((*a)["result"], "transactionId"));
        EXPECT_EQ(handedOut.size(), starts.size()) << "a new id for each send";
        for (int id : handedOut) EXPECT_EQ(stopsOf[id], 1) << "transaction " << id;
        EXPECT_EQ(stopsOf.size(), handedOut.size()) << "no stop of an id never handed out";
        // No frame names an id the central system never gave
        for (const Event& c : calls) {
            const rapidjson::Value& params = (*c)["params"];
            if (params.IsObject() && params.HasMember("transactionId")) {
                EXPECT_EQ(handedOut.count(number(params, "transactionId")), 1u) << jsonText(*c);
            }
        }
        // The kept id: the first answer's, the one the session's stop carries and the report holds
        const int kept = number((*of(answers, "StartTransaction").front())["result"], "transactionId");
        for (const Event& s : of(calls, "StopTransaction")) {
            const rapidjson::Value& params = (*s)["params"];
            const bool session = number(params, "transactionId") == kept;
            EXPECT_EQ(peertest::text(params, "reason") == "Other", !session) << jsonText(params);
            if (!session) {
                EXPECT_EQ(number(params, "meterStop"), number((*starts.front())["params"], "meterStart"));
                EXPECT_EQ(peertest::text(params, "timestamp"), peertest::text((*starts.front())["params"], "timestamp"));
            }
        }
        if (param.chargeUntilAnswered) {
            EXPECT_FALSE(of(calls, "MeterValues").empty()) << "the transaction's readings";
        }
        ASSERT_TRUE(peertest::waitUntil([&] { return reportTransactionId() == std::to_string(kept); }, kPatience))
            << "report: " << reportTransactionId() << "\n" << service->out();
        const std::string out = service->out();
        EXPECT_EQ(out.find("transactionId = -1"), std::string::npos) << "no start is called accepted under -1";
        EXPECT_EQ(out.find("Transaction -1 started"), std::string::npos);
        EXPECT_EQ(occurrences(out, "is stopped at once, it delivered nothing"), handedOut.size() - 1) << out;
        return;
    }

    // 2.0.1: every event sent once, its late answer taken
    auto ended = [&] {
        for (const Event& c : calls) {
            if (peertest::text((*c)["params"], "eventType") == "Ended") return true;
        }
        return false;
    };
    ASSERT_TRUE(peertest::waitUntil([&] {
        collect(std::chrono::milliseconds(200));
        return ended() && of(answers, "TransactionEvent").size() == of(calls, "TransactionEvent").size();
    }, kPatience)) << service->out();
    const std::vector<Event> events = of(calls, "TransactionEvent");
    std::map<int, int> sendsOf;
    for (const Event& e : events) ++sendsOf[number((*e)["params"], "seqNo")];
    for (const auto& sends : sendsOf) EXPECT_EQ(sends.second, 1) << "seqNo " << sends.first;
    ASSERT_GE(events.size(), 2u);
    const rapidjson::Value& started = (*events.front())["params"];
    EXPECT_EQ(peertest::text(started, "eventType"), "Started");
    const std::string id = peertest::text(member(started, "transactionInfo"), "transactionId");
    // Sent while the Started event was unanswered: it names the idToken
    EXPECT_EQ(jsonText(member((*events[1])["params"], "idToken")), jsonText(member(started, "idToken")));
    const std::string startSeq = std::to_string(number(started, "seqNo"));
    ASSERT_TRUE(service->waitForStdout("TransactionEvent " + startSeq + " of transaction " + id +
                                       " answered after it was given up"))
        << service->out();
    const std::string out = service->out();
    const std::string givenUp =
        "TransactionEvent Started " + startSeq + " of transaction " + id + " on EVSE 1";
    EXPECT_EQ(occurrences(out, givenUp), 1u) << out;
    ASSERT_TRUE(peertest::waitUntil([&] { return reportTransactionId() == id; }, kPatience))
        << "report: " << reportTransactionId() << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Ledger, OcppSlowLedger,
    ::testing::Values(
        // The defaults (2 s call timeout, 3 attempts, 5 s apart): sends at 0 s and 7 s, answered at 7 s
        // and 14 s; the first answer and the second send are both due at 7 s, so under load the
        // answer may come first and no second start goes out
        LedgerCase{"Ocpp16Defaults7s", true, -1, -1, -1, 7000, true, 2, 1},
        // One send, answered after it gave up; the stop behind it waits for the answer
        LedgerCase{"Ocpp16NoAttemptsLate", true, 1000, 0, -1, 1600, false, 1},
        // Sends at 0 s, 3 s and 6 s, each answered 15 s later, all after the last one gave up
        LedgerCase{"Ocpp16TwoAttempts15s", true, 1000, 2, 2, 15000, false, 3},
        LedgerCase{"Ocpp201NoAttemptsLate", false, 1000, 0, -1, 1600, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// 1.6, one send per transaction message (300 ms call timeout): connector 1's start waits for its late
// answer, held by the central system until the test releases it.
class OcppHeldStart : public SlowCsStation {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot(LedgerCase{"held", true, kHeldTimeoutMs, 0, -1, 0, false, 1}));
        cs.command(R"({"cmd":"reply","method":"StartTransaction","hold":true,"result":{"transactionId":100,)"
                   R"("idTagInfo":{"status":"Accepted"}},"seq":"transactionId"})");
        ASSERT_TRUE(cs.waitFor("replySet"));
        charge(101);
        ASSERT_TRUE(startOf(1)) << service->out();
    }
    void charge(int point) {
        ASSERT_EQ(post("/cp/authorize", R"({"internal_id":)" + std::to_string(point) + "}").status, 200);
        act("connect_vehicle", point);
        act("start_charging", point);
    }
    Event startOf(int connector) {
        return callOf(cs, "StartTransaction",
                      [&](const rapidjson::Value& p) { return number(p, "connectorId") == connector; }, kPatience);
    }
    // The held start of the connector answered now; the id it was given
    int release(int connector) {
        cs.command(R"({"cmd":"release","method":"StartTransaction","key":"connectorId","value":)" +
                   std::to_string(connector) + "}");
        Event answer = cs.waitFor("answer", [&](const rapidjson::Value& a) {
            return peertest::text(a, "method") == "StartTransaction" && number(a["params"], "connectorId") == connector;
        }, kPatience);
        return answer ? number((*answer)["result"], "transactionId") : -1;
    }
    Event stopOf(int id) {
        return callOf(cs, "StopTransaction", [&](const rapidjson::Value& p) { return number(p, "transactionId") == id; },
                      kPatience);
    }
    static constexpr int kHeldTimeoutMs = 300;
};

// A connector's transaction messages wait only for that connector's earlier ones.
TEST_F(OcppHeldStart, AnotherConnectorsSessionStartsAndStopsWhileTheFirstStartWaits) {
    charge(102);
    ASSERT_TRUE(startOf(2)) << service->out();
    const int second = release(2);
    ASSERT_GT(second, 0);
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":102})").status, 200);
    ASSERT_TRUE(stopOf(second)) << service->out();
    // Connector 1's start still waits, then takes its answer and ends with its own stop
    EXPECT_EQ(cs.count("released"), 1);
    const int first = release(1);
    ASSERT_GT(first, 0);
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
    ASSERT_TRUE(stopOf(first)) << service->out();
}

// The late answer a start waits for is taken, however many other calls timed out meanwhile.
TEST_F(OcppHeldStart, TheAnswerTheStartWaitsForIsTakenAfterSeventyOtherCallsTimedOut) {
    cs.command(R"({"cmd":"reply","method":"Heartbeat","none":true})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    constexpr int kTimedOut = 70;
    // One call at a time: the one after the last has come once the last timed out
    for (int k = 0; k <= kTimedOut; ++k) {
        cs.command(R"({"cmd":"call","method":"TriggerMessage","params":{"requestedMessage":"Heartbeat"}})");
        ASSERT_TRUE(callOf(cs, "Heartbeat", nullptr, kPatience)) << k << "\n" << service->out();
    }
    const int id = release(1);
    ASSERT_GT(id, 0);
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
    ASSERT_TRUE(stopOf(id)) << service->out();
    EXPECT_EQ(service->out().find("answers no call"), std::string::npos) << service->out();
}

}  // namespace
