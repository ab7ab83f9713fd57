// Black-box test of the service with OCPP 1.6: a RemoteStopTransaction of the newest transaction
// that comes about as its charge starts. A car and a card open a transaction on connector 1; the
// central system stops it just before, just as and just after the charge point begins to charge.
// Each way the session leaves one charging report row, naming the transaction, ended as the
// central system stopped it, with the energy its StopTransaction bills.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "http_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

constexpr auto kPatience = std::chrono::seconds(60);
// The sessions each case runs on one station
constexpr int kRounds = 3;
// The central system's first transaction id
constexpr int kFirstId = 201;
// One simulator tick at the simulator's highest power, in Wh: what a charge may draw between the
// stop's moment and the charge point's end of it
constexpr double kTickWh = 22000.0 / 3600.0 + 1.0;

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class StopE {
    // Answered before the charge point is told to charge: it no longer may
    BeforeTheCharge,
    // Sent as the charge point has begun to charge, while it tells the station so (its charge's
    // row written, the event on its way to the session worker)
    AsTheChargeStarts,
    // Sent once the charge point has told the station of the charge
    AfterTheChargeStarted,
};

struct StopCase {
    const char* name;
    StopE when;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16RemoteStopAtTheCharge : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(cs.start("cs16.js", {}, {"CS16_STATION=1", "CS16_LOG_ANSWERS=1",
                                             "CS16_FIRST_TX_ID=" + std::to_string(kFirstId)}));
        ASSERT_NO_FATAL_FAILURE(bootStation(service, base, cs, dir.path(), simStation(true, cs.port(), false), true,
                                            kPatience));
        // Every status told as it comes: the car's leaving shows once the worker decided it
        cs.command(R"({"cmd":"call","method":"ChangeConfiguration","params":{"key":"MinimumStatusDuration","value":"0"}})");
        ASSERT_EQ(answerTo("ChangeConfiguration"), "Accepted");
    }
    void TearDown() override { endSession(service, cs); }

    // The status the station answered the central system's last call of `method` with.
    std::string answerTo(const std::string& method) {
        Event answer = cs.waitFor("callResult", [&](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == method;
        }, kPatience);
        EXPECT_TRUE(answer) << method << "\n" << service->out();
        return answer ? peertest::text((*answer)["result"], "status") : "no answer";
    }
    void post(const std::string& path, const std::string& body) {
        const httptest::Reply reply =
            httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
        EXPECT_EQ(reply.status, 200) << path << " " << body << ": " << reply.body;
    }
    void act(const std::string& type) {
        post("/simulator/action", R"({"internal_id":101,"action":{"type":")" + type + R"("}})");
    }
    void remoteStop(int id) {
        cs.command(R"({"cmd":"call","method":"RemoteStopTransaction","params":{"transactionId":)" + std::to_string(id) +
                   "}}");
    }
    // The station's report rows after row `after`, oldest first.
    nlohmann::json rowsAfter(long long after) {
        nlohmann::json rows = nlohmann::json::array();
        for (const nlohmann::json& row :
             reportRows(dir / "database", "id, transaction_id, token, stop_reason, start_energy, stop_energy")) {
            if (std::stoll(reportField(row, "id")) > after) rows.push_back(row);
        }
        return rows;
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
};

TEST_P(Ocpp16RemoteStopAtTheCharge, LeavesOneReportRowNamingTheTransaction) {
    const StopCase& param = GetParam();
    long long last = 0;  // the newest report row before the round
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t from = service->out().size();

        // A car and card K1: the transaction opens and the station takes its id
        act("connect_vehicle");
        post("/cp/authorize", R"({"internal_id":101,"token":"K1"})");
        Event start = callOf(cs, "StartTransaction", [](const rapidjson::Value& p) {
            return number(p, "connectorId") == 1 && peertest::text(p, "idTag") == "K1";
        }, kPatience);
        ASSERT_TRUE(start) << service->out();
        Event answer = cs.waitFor("answer", [](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == "StartTransaction";
        }, kPatience);
        ASSERT_TRUE(answer) << service->out();
        const int id = number((*answer)["result"], "transactionId");
        ASSERT_GE(id, kFirstId);
        ASSERT_TRUE(service->waitForStdoutAfter(from, "Transaction " + std::to_string(id) + " started on connector 1"))
            << service->out();

        switch (param.when) {
            case StopE::BeforeTheCharge:
                remoteStop(id);
                ASSERT_EQ(answerTo("RemoteStopTransaction"), "Accepted");
                act("start_charging");
                break;
            case StopE::AsTheChargeStarts: {
                // The stop goes out as the charge point's start of the charge is written
                std::thread charge([&] { act("start_charging"); });
                const bool charging = service->waitForStdoutAfter(from, "Charging started on CP 101");
                remoteStop(id);
                charge.join();
                ASSERT_TRUE(charging) << service->out();
                ASSERT_EQ(answerTo("RemoteStopTransaction"), "Accepted");
                break;
            }
            case StopE::AfterTheChargeStarted:
                act("start_charging");
                remoteStop(id);
                ASSERT_EQ(answerTo("RemoteStopTransaction"), "Accepted");
                break;
        }
        Event stop = callOf(cs, "StopTransaction", [&](const rapidjson::Value& p) {
            return number(p, "transactionId") == id;
        }, kPatience);
        ASSERT_TRUE(stop) << service->out();
        EXPECT_EQ(peertest::text((*stop)["params"], "reason"), "Remote");
        const double billed = number((*stop)["params"], "meterStop") - number((*start)["params"], "meterStart");

        // The car leaves: once its connector is Available again the worker has decided every
        // input of the session, each report row of it written
        const long long unplugged = epochMs();
        act("disconnect_vehicle");
        ASSERT_TRUE(cs.waitFor("call", [&](const rapidjson::Document& doc) {
            const rapidjson::Value& p = doc["params"];
            return peertest::text(doc, "method") == "StatusNotification" && doc["t"].GetInt64() >= unplugged &&
                   number(p, "connectorId") == 1 && peertest::text(p, "status") == "Available";
        }, kPatience)) << service->out();

        // Its stop reason is set once its charge point has ended it
        nlohmann::json rows;
        peertest::waitUntil([&] {
            rows = rowsAfter(last);
            return rows.size() == 1 && reportField(rows[0], "stop_reason") != "in_progress";
        }, std::chrono::seconds(5));
        const std::string log = testproc::linesWhere(service->out().substr(from), [](const std::string& line) {
            for (const char* part : {"harging report", "ended before charging", "deauthorized", "Remote stop",
                                     "Charging started", "status ->"}) {
                if (line.find(part) != std::string::npos) return true;
            }
            return false;
        });
        if (!rows.empty()) last = std::stoll(reportField(rows.back(), "id"));
        EXPECT_EQ(rows.size(), 1u) << "the rows of transaction " << id << "'s session: " << rows.dump() << "\n" << log;
        if (rows.size() != 1) continue;
        const nlohmann::json& row = rows[0];
        EXPECT_EQ(reportField(row, "transaction_id"), std::to_string(id)) << row.dump() << "\n" << log;
        EXPECT_EQ(reportField(row, "token"), "K1") << row.dump();
        EXPECT_EQ(reportField(row, "stop_reason"), "remote") << row.dump() << "\n" << log;
        EXPECT_LE(std::fabs(reportEnergy(row) - billed), kTickWh)
            << "the StopTransaction bills " << billed << " Wh: " << row.dump() << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    When, Ocpp16RemoteStopAtTheCharge,
    ::testing::Values(StopCase{"BeforeTheCharge", StopE::BeforeTheCharge},
                      StopCase{"AsTheChargeStarts", StopE::AsTheChargeStarts},
                      StopCase{"AfterTheChargeStarted", StopE::AfterTheChargeStarted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
