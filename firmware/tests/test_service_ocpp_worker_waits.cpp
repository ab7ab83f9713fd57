// Black-box test of the session worker of the service with OCPP 1.6 and 2.0.1 while a call of the
// station waits for an answer that does not come: a call lost with the link, a call unanswered on
// a live link, a start made while the link is down, a start never answered, and (1.6) a remote
// start's Authorize never answered, a BootNotification never answered. With call time-outs of
// 30 s and 60 s, a car and a card on the second connector are decided within 1 s in each case.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

constexpr auto kPatience = std::chrono::seconds(60);
// How long the test looks for a decision: well under the call time-outs, so a worker that waits
// out a call fails here, with the latency it shows, rather than at the harness's time-out
constexpr auto kLookout = std::chrono::seconds(15);
constexpr long long kDecidedWithinMs = 1000;

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The second since the epoch a log line of the service is stamped with (its local time, whole
// seconds); -1 when the line has no stamp.
long long stampOf(const std::string& line) {
    static const std::regex kStamp(R"(\]\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] )");
    std::smatch match;
    if (!std::regex_search(line, match, kStamp)) return -1;
    std::tm tm{};
    if (strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

enum class Situation {
    // Connector 1 charges; a call of its transaction goes out and is never answered, then the
    // central system closes the link and refuses the station from then on
    CallLostWithTheLink,
    // The same with the link kept up
    UnansweredCall,
    // The link is down (refused) from before the first card; connector 1's start is made offline
    StartWhileOffline,
    // Connector 1's start goes out and is never answered
    UnansweredStart,
    // 1.6, remote starts authorised first: the Authorize of a remote start on connector 1 goes
    // out and is never answered
    UnansweredRemoteAuthorize,
    // The station's BootNotification goes out and is never answered
    UnansweredBoot,
};

struct WaitCase {
    const char* name;
    bool v16;
    Situation situation;
    int callTimeoutMs;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// When the worker logged its decision, as far as the test can tell: not before the second the
// service stamped the line with, before the next one and before the test saw the line.
struct Decision {
    bool seen = false;
    std::string line;
    long long stampS = -1;
    long long seenMs = 0;

    long long latestMs() const { return stampS < 0 ? seenMs : std::min(seenMs, (stampS + 1) * 1000); }
};

class OcppWorkerWaits : public ::testing::TestWithParam<WaitCase> {
protected:
    void TearDown() override { endSession(service, cs); }

    bool v16() const { return GetParam().v16; }

    // The service with the case's call time-out, registered with the central system; with an
    // unanswered start, the central system never answers the start from the first one on.
    void boot() {
        const WaitCase& param = GetParam();
        ASSERT_TRUE(param.v16 ? cs.start("cs16.js", {}, {"CS16_STATION=1"})
                              : cs.start("cs20.js", {}, {"CS20_LOG_ANSWERS=1"}));
        if (param.situation == Situation::UnansweredStart) {
            ASSERT_NO_FATAL_FAILURE(neverAnswer(param.v16 ? "StartTransaction" : "TransactionEvent"));
        }
        nlohmann::json config = simStation(param.v16, cs.port(), false);
        config["protocols"]["ocpp"]["call_request_timeout_ms"] = param.callTimeoutMs;
        if (param.situation == Situation::UnansweredBoot) {
            ASSERT_NO_FATAL_FAILURE(neverAnswer("BootNotification"));
            writeStation(dir.path(), config);
            service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
            base = httpBase(*service);
            ASSERT_FALSE(base.empty()) << service->out();
            ASSERT_TRUE(callOf(cs, "BootNotification", nullptr, kPatience)) << service->out();
            return;
        }
        ASSERT_NO_FATAL_FAILURE(bootStation(service, base, cs, dir.path(), config, param.v16, kPatience));
    }

    // The central system answers no later call of `method`.
    void neverAnswer(const std::string& method) {
        cs.command(R"({"cmd":"reply","method":")" + method + R"(","none":true,"id":)" + std::to_string(++commands) +
                   "}");
        ASSERT_TRUE(cs.waitFor("ack", [&](const rapidjson::Document& doc) { return number(doc, "id") == commands; },
                               kPatience));
    }
    // 1.6: a ChangeConfiguration of the central system, accepted.
    void configure(const std::string& key, const std::string& value) {
        cs.command(R"({"cmd":"call","method":"ChangeConfiguration","params":{"key":")" + key + R"(","value":")" +
                   value + R"("}})");
        Event answer = cs.waitFor("callResult", [](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "ChangeConfiguration";
        }, kPatience);
        ASSERT_TRUE(answer) << key << "\n" << service->out();
        EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Accepted") << key;
    }
    // 1.6: a RemoteStartTransaction of the central system, accepted.
    void remoteStart(int connector, const std::string& idTag) {
        cs.command(R"({"cmd":"call","method":"RemoteStartTransaction","params":{"connectorId":)" +
                   std::to_string(connector) + R"(,"idTag":")" + idTag + R"("}})");
        Event answer = cs.waitFor("callResult", [](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "RemoteStartTransaction";
        }, kPatience);
        ASSERT_TRUE(answer) << service->out();
        EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Accepted");
    }
    // The central system closes the link and refuses (401) every connection from now on.
    void linkDown() {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(cs.waitFor("closed", nullptr, kPatience)) << service->out();
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(int connector, const std::string& type) {
        const httptest::Reply reply = post("/simulator/action", R"({"internal_id":)" + std::to_string(100 + connector) +
                                                                    R"(,"action":{"type":")" + type + R"("}})");
        ASSERT_EQ(reply.status, 200) << type << ": " << reply.body;
    }
    // The card: the connector's charge point authorised through the HTTP API.
    void card(int connector) {
        const httptest::Reply reply = post("/cp/authorize", R"({"internal_id":)" + std::to_string(100 + connector) + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // A car and a card on the connector, and in 2.0.1, where the energy opens the transaction, the
    // start of the charge; `lastSentMs`: when the last of them, the one that opens it, was sent.
    void carAndCard(int connector, long long& lastSentMs) {
        ASSERT_NO_FATAL_FAILURE(act(connector, "connect_vehicle"));
        lastSentMs = epochMs();
        ASSERT_NO_FATAL_FAILURE(card(connector));
        if (v16()) return;
        lastSentMs = epochMs();
        ASSERT_NO_FATAL_FAILURE(act(connector, "start_charging"));
    }
    void carAndCard(int connector) {
        long long sentMs = 0;
        carAndCard(connector, sentMs);
    }

    // Whether `line` is the worker's start of a transaction on `connector`.
    bool startsOn(const std::string& line, int connector) const {
        const std::string c = std::to_string(connector);
        if (v16()) return line.find("OCPP 1.6: Starting OCPP transaction on connector " + c + ",") != std::string::npos;
        return line.find("OCPP 2.0.1: Starting transaction ") != std::string::npos &&
               line.find(" on EVSE " + c + ",") != std::string::npos;
    }
    // Waits up to kLookout for the worker's start on `connector` in the output after `from`.
    Decision startOn(int connector, size_t from) {
        Decision decision;
        peertest::waitUntil([&] {
            const std::string out = service->out();
            std::istringstream lines(testproc::linesWhere(out.substr(std::min(from, out.size())),
                                                          [&](const std::string& l) { return startsOn(l, connector); }));
            if (!std::getline(lines, decision.line)) return false;
            decision.seenMs = epochMs();
            decision.stampS = stampOf(decision.line);
            decision.seen = true;
            return true;
        }, kLookout);
        return decision;
    }

    // Connector 1 charges in a transaction whose call of the station (1.6 MeterValues, 2.0.1 a
    // TransactionEvent after the Started one) has gone out and stays unanswered.
    void chargeWithACallUnanswered() {
        if (v16()) {
            // Sampled values each second, none aligned to the clock: every MeterValues is the
            // transaction's
            ASSERT_NO_FATAL_FAILURE(configure("ClockAlignedDataInterval", "0"));
            ASSERT_NO_FATAL_FAILURE(configure("MeterValueSampleInterval", "1"));
            ASSERT_NO_FATAL_FAILURE(neverAnswer("MeterValues"));
            ASSERT_NO_FATAL_FAILURE(carAndCard(1));
            ASSERT_NO_FATAL_FAILURE(act(1, "start_charging"));
            ASSERT_TRUE(callOf(cs, "MeterValues", [](const rapidjson::Value& p) {
                return number(p, "connectorId") == 1 && number(p, "transactionId") > 0;
            }, kPatience)) << service->out();
            return;
        }
        auto isStarted = [](const rapidjson::Value& p) {
            return peertest::text(p, "eventType") == "Started" && number(member(p, "evse"), "id") == 1;
        };
        ASSERT_NO_FATAL_FAILURE(carAndCard(1));
        ASSERT_TRUE(cs.waitFor("answer", [&](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "TransactionEvent" && isStarted(doc["params"]);
        }, kPatience)) << service->out();
        ASSERT_NO_FATAL_FAILURE(neverAnswer("TransactionEvent"));
        // Every call answered came before the command's acknowledgement, with its answer
        std::set<int> answered;
        while (Event a = cs.waitFor("answer", [](const rapidjson::Document& doc) {
                   return peertest::text(doc, "method") == "TransactionEvent";
               }, std::chrono::milliseconds(0))) {
            answered.insert(number((*a)["params"], "seqNo"));
        }
        // The next one: sampled values, 5 s after the last
        ASSERT_TRUE(callOf(cs, "TransactionEvent", [&](const rapidjson::Value& p) {
            return !isStarted(p) && number(member(p, "evse"), "id") == 1 && answered.count(number(p, "seqNo")) == 0;
        }, kPatience)) << service->out();
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    int commands = 0;
};

TEST_P(OcppWorkerWaits, ACarAndACardOnTheSecondConnectorAreDecidedWithinASecond) {
    const WaitCase& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(boot());
    switch (param.situation) {
        case Situation::CallLostWithTheLink:
            ASSERT_NO_FATAL_FAILURE(chargeWithACallUnanswered());
            ASSERT_NO_FATAL_FAILURE(linkDown());
            break;
        case Situation::UnansweredCall:
            ASSERT_NO_FATAL_FAILURE(chargeWithACallUnanswered());
            break;
        case Situation::StartWhileOffline: {
            ASSERT_NO_FATAL_FAILURE(linkDown());
            const size_t from = service->out().size();
            ASSERT_NO_FATAL_FAILURE(carAndCard(1));
            ASSERT_TRUE(startOn(1, from).seen) << "no start on connector 1\n" << service->out();
            break;
        }
        case Situation::UnansweredStart:
            ASSERT_NO_FATAL_FAILURE(carAndCard(1));
            ASSERT_TRUE(callOf(cs, v16() ? "StartTransaction" : "TransactionEvent", [](const rapidjson::Value& p) {
                return number(p, "connectorId") == 1 || number(member(p, "evse"), "id") == 1;
            }, kPatience)) << service->out();
            break;
        case Situation::UnansweredRemoteAuthorize:
            ASSERT_NO_FATAL_FAILURE(configure("AuthorizeRemoteTxRequests", "true"));
            ASSERT_NO_FATAL_FAILURE(neverAnswer("Authorize"));
            ASSERT_NO_FATAL_FAILURE(remoteStart(1, "REMOTE1"));
            ASSERT_TRUE(callOf(cs, "Authorize", [](const rapidjson::Value& p) {
                return peertest::text(p, "idTag") == "REMOTE1";
            }, kPatience)) << service->out();
            break;
        case Situation::UnansweredBoot:
            break;
    }

    const size_t from = service->out().size();
    long long sentMs = 0;
    ASSERT_NO_FATAL_FAILURE(carAndCard(2, sentMs));
    const long long answeredMs = epochMs();
    const Decision decision = startOn(2, from);
    ASSERT_TRUE(decision.seen) << "connector 2 not decided within " << kLookout.count() << " s\n" << service->out();
    EXPECT_LT(decision.latestMs() - sentMs, kDecidedWithinMs)
        << "connector 2 decided " << decision.seenMs - sentMs << " ms after its last step was sent (answered after "
        << answeredMs - sentMs << " ms; its line stamped with the second that began "
        << decision.stampS * 1000 - sentMs << " ms after it): " << decision.line;
    RecordProperty("decidedAfterMs", std::to_string(decision.latestMs() - sentMs));
}

// Each situation with call time-outs of 30 s and 60 s
INSTANTIATE_TEST_SUITE_P(
    Situations, OcppWorkerWaits,
    ::testing::Values(WaitCase{"Ocpp16CallLostWithTheLink30s", true, Situation::CallLostWithTheLink, 30000},
                      WaitCase{"Ocpp16CallLostWithTheLink60s", true, Situation::CallLostWithTheLink, 60000},
                      WaitCase{"Ocpp16UnansweredCall30s", true, Situation::UnansweredCall, 30000},
                      WaitCase{"Ocpp16UnansweredCall60s", true, Situation::UnansweredCall, 60000},
                      WaitCase{"Ocpp16StartWhileOffline30s", true, Situation::StartWhileOffline, 30000},
                      WaitCase{"Ocpp16StartWhileOffline60s", true, Situation::StartWhileOffline, 60000},
                      WaitCase{"Ocpp16UnansweredStart30s", true, Situation::UnansweredStart, 30000},
                      WaitCase{"Ocpp16UnansweredStart60s", true, Situation::UnansweredStart, 60000},
                      WaitCase{"Ocpp16UnansweredRemoteAuthorize30s", true, Situation::UnansweredRemoteAuthorize, 30000},
                      WaitCase{"Ocpp16UnansweredRemoteAuthorize60s", true, Situation::UnansweredRemoteAuthorize, 60000},
                      WaitCase{"Ocpp16UnansweredBoot30s", true, Situation::UnansweredBoot, 30000},
                      WaitCase{"Ocpp16UnansweredBoot60s", true, Situation::UnansweredBoot, 60000},
                      WaitCase{"Ocpp201CallLostWithTheLink30s", false, Situation::CallLostWithTheLink, 30000},
                      WaitCase{"Ocpp201CallLostWithTheLink60s", false, Situation::CallLostWithTheLink, 60000},
                      WaitCase{"Ocpp201UnansweredCall30s", false, Situation::UnansweredCall, 30000},
                      WaitCase{"Ocpp201UnansweredCall60s", false, Situation::UnansweredCall, 60000},
                      WaitCase{"Ocpp201StartWhileOffline30s", false, Situation::StartWhileOffline, 30000},
                      WaitCase{"Ocpp201StartWhileOffline60s", false, Situation::StartWhileOffline, 60000},
                      WaitCase{"Ocpp201UnansweredStart30s", false, Situation::UnansweredStart, 30000},
                      WaitCase{"Ocpp201UnansweredStart60s", false, Situation::UnansweredStart, 60000},
                      WaitCase{"Ocpp201UnansweredBoot30s", false, Situation::UnansweredBoot, 30000},
                      WaitCase{"Ocpp201UnansweredBoot60s", false, Situation::UnansweredBoot, 60000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
