// Kills of the charge point at any instant. The driver program runs sessions (start, periodic
// samples, stop) on two connectors, some rounds with the central system away and some with the
// ocpp-rpc central system answering, and is killed with SIGKILL at points of its exchanges (at
// the k-th transaction message, while a stop runs) or after a random delay, then started again on
// the same database. Triggers of the test copy each queued request as it is stored, and make
// the clearing of a stopped connector slow enough for kills to land in it. The
// central system must see every one of them in push order, payloads unchanged but for the
// substituted transaction id, that id learned from the answer to the session's start, never 0 or
// -1, and a message twice only right after itself (the one in flight at a kill or a timeout).
//
// KESL_KILL_ROUNDS sets the number of rounds, KESL_KILL_SEED the random seed.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "messages_test_support.h"
#include "node_peer.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peertest::NodePeer;
using peertest::text;

namespace {

/** Nothing listens there: the central system is away */
const char* const DEAD_URL = "ws://127.0.0.1:1/ocpp";
/** Id of the central system's first StartTransaction answer; each next answer adds 1 */
constexpr int FIRST_ID = 1000;
const std::set<std::string> TRANSACTION_ACTIONS = {"StartTransaction", "StopTransaction", "MeterValues"};

unsigned long envNumber(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return ((value != nullptr) && (*value != '\0')) ? std::strtoul(value, nullptr, 10) : fallback;
}

/** A message as queued or as seen by the central system */
struct Message {
    unsigned int connector;
    std::string action;
    std::string payload;
};

rapidjson::Document parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    return doc;
}

void exec(ocpp::database::Database& db, const std::string& sql) {
    auto query = db.query(sql);
    ASSERT_TRUE(query && query->exec()) << sql << ": " << db.lastError();
}

std::vector<Message> rows(ocpp::database::Database& db, const std::string& sql) {
    std::vector<Message> messages;
    auto query = db.query(sql);
    EXPECT_TRUE(query && query->exec()) << sql << ": " << db.lastError();
    for (bool row = query && query->hasRows(); row; row = query->next()) {
        messages.push_back(Message{query->getUInt32(0), query->getString(1), query->getString(2)});
    }
    return messages;
}

/** The charge point driver over a settings file */
class Driver {
public:
    Driver(const fs::path& settings) { m_started = m_process.startProgram(KESL_TEST_BINARY_DIR "/ocpp_cp16_driver", {settings.string()}); }
    bool started() const { return m_started; }
    void command(const std::string& line) { m_process.command(line); }
    /** Runs a command and waits for its result */
    NodePeer::Event run(const std::string& line) {
        command(line);
        return result(line.substr(0, line.find(' ')));
    }
    NodePeer::Event result(const std::string& cmd, const std::string& value_prefix = "",
                           std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) {
        return m_process.waitFor(
            "result",
            [&](const rapidjson::Document& doc) {
                return (text(doc, "cmd") == cmd) && (text(doc, "value").rfind(value_prefix, 0) == 0);
            },
            timeout);
    }
    /** Waits for an events-handler call beginning with the prefix */
    bool handlerCall(const std::string& prefix, std::chrono::milliseconds timeout) {
        return m_process.waitFor(
                   "handler", [&](const rapidjson::Document& doc) { return text(doc, "call").rfind(prefix, 0) == 0; },
                   timeout) != nullptr;
    }
    void kill() { m_process.stop(SIGKILL); }

private:
    NodePeer m_process;
    bool m_started = false;
};

/** The central system: every CALL it got, in order */
class CentralSystem {
public:
    bool start() {
        if (!m_peer.start("cs16.js")) {
            return false;
        }
        const std::string ok = R"("result":{},"delayMs":20)";
        const std::vector<std::pair<std::string, std::string>> replies = {
            {"StartTransaction", std::string(R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":)") +
                                     std::to_string(FIRST_ID) + R"(},"seq":"transactionId","delayMs":20)"},
            {"StopTransaction", ok},
            {"MeterValues", ok},
            {"SecurityEventNotification", R"("result":{})"}};
        for (const auto& reply : replies) {
            m_peer.command(R"({"cmd":"reply","method":")" + reply.first + R"(",)" + reply.second + "}");
            if (!m_peer.waitFor("replySet")) {
                return false;
            }
        }
        return true;
    }
    int port() const { return m_peer.port(); }

    /** Takes the calls that arrived within the timeout; the transaction messages among them */
    size_t take(std::chrono::milliseconds timeout) {
        size_t taken = 0;
        while (auto event = m_peer.waitFor("call", nullptr, timeout)) {
            const std::string method = text(*event, "method");
            if (TRANSACTION_ACTIONS.count(method) != 0u) {
                const rapidjson::Value& params = (*event)["params"];
                const auto connector = params.FindMember("connectorId");
                m_calls.push_back(Message{
                    ((connector != params.MemberEnd()) && connector->value.IsUint()) ? connector->value.GetUint() : 0u,
                    method, msgtest::jsonText(params)});
                taken++;
            }
            timeout = 0ms;
        }
        return taken;
    }
    /** Waits until count more transaction messages arrived */
    bool waitCalls(size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t seen = 0;
        while (seen < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            seen += take(50ms);
        }
        return true;
    }
    const std::vector<Message>& calls() const { return m_calls; }

private:
    NodePeer m_peer;
    std::vector<Message> m_calls;
};

/** Text of a member, or of its value for a non-string */
std::string member(const rapidjson::Document& doc, const char* name) {
    if (!doc.IsObject() || !doc.HasMember(name)) {
        return "";
    }
    return doc[name].IsString() ? doc[name].GetString() : msgtest::jsonText(doc[name]);
}

/** Settings of the driver on the database, the central system at url; the file's path */
fs::path writeSettings(const testdir::ScratchDir& dir, const fs::path& db_path, const std::string& url) {
    const fs::path path = dir / "settings.txt";
    testdir::writeFile(path, "stack.DatabasePath=" + db_path.string() + "\n" +
                                 "stack.JsonSchemasPath=" + KESL_SOURCE_DIR + "/schemas/ocpp16/\n" +
                                 "stack.ChargePointIdentifier=CP001\n" + "stack.ConnectionUrl=" + url + "\n" +
                                 "stack.InternalCertificateManagementEnabled=false\n"
                                 "stack.CallRequestTimeout=1000\n"
                                 "ocpp.SecurityProfile=0\n"
                                 "ocpp.MeterValueSampleInterval=1\n"
                                 "ocpp.ClockAlignedDataInterval=0\n"
                                 "ocpp.StopTxnSampledData=Energy.Active.Import.Register\n"
                                 "ocpp.TransactionMessageAttempts=5\n"
                                 "ocpp.TransactionMessageRetryInterval=1\n");
    return path;
}

TEST(Ocpp16TransactionKills, EveryQueuedMessageReachesTheCentralSystemInPushOrder) {
    const unsigned long rounds = envNumber("KESL_KILL_ROUNDS", 10);
    const unsigned long seed = envNumber("KESL_KILL_SEED", static_cast<unsigned long>(std::random_device()()));
    SCOPED_TRACE("KESL_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    testdir::ScratchDir dir;
    const fs::path db_path = dir / "ocpp16.db";
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    const std::string live_url = "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp";
    const auto settings = [&](bool live) {
        return writeSettings(dir, db_path, live ? live_url : std::string(DEAD_URL));
    };

    // A first run creates the tables; the audit trigger copies each queued row as it is stored
    {
        Driver driver(settings(false));
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(driver.run("start"));
        ASSERT_TRUE(driver.run("quit"));
    }
    {
        ocpp::database::Database db;
        ASSERT_TRUE(db.open(db_path.string()));
        exec(db,
             "CREATE TABLE Pushed (seq INTEGER PRIMARY KEY AUTOINCREMENT, connector_id INT, action TEXT, request TEXT);");
        exec(db,
             "CREATE TRIGGER audit AFTER INSERT ON RequestFifo BEGIN INSERT INTO Pushed VALUES (NULL, "
             "NEW.connector_id, NEW.action, NEW.request); END;");
        // Closing a connector's transaction takes some 0.1 s: a kill in a stop often lands after
        // its request is queued and before its connector is cleared
        exec(db, "CREATE TABLE Slow (x INT);");
        exec(db, "INSERT INTO Slow WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                 "SELECT x FROM c;");
        exec(db,
             "CREATE TRIGGER slow_close BEFORE UPDATE ON Connectors WHEN OLD.transaction_id != 0 AND "
             "NEW.transaction_id = 0 BEGIN SELECT count(*) FROM Slow a, Slow b; END;");
    }

    // One session at a time per connector: started in one round, stopped in a later one
    int kills_in_stop = 0;
    for (unsigned long round = 0; round <= rounds; round++) {
        const bool last = (round == rounds);
        const bool live = last || ((round % 3) != 1);
        SCOPED_TRACE("round " + std::to_string(round) + (live ? " live" : " away"));
        Driver driver(settings(live));
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(driver.run("samples on"));
        ASSERT_TRUE(driver.run("start"));
        // A connector stops its session, if it runs one (its id may still be -1, which
        // getActiveTransaction does not count), or else starts one; tags tell the sessions apart
        const std::string session = std::to_string(round) + "C";
        const std::string stop_tag = last ? std::string("FINAL") : "S" + session;
        for (unsigned int connector : {1u, 2u}) {
            driver.command("stoptx " + std::to_string(connector) + " " + stop_tag + std::to_string(connector) +
                           (last ? " Local" : " EVDisconnected"));
        }
        if (!last && ((random() % 2) == 0)) {
            // While a stop runs: it has asked for the meter reading and is about to queue
            if (driver.handlerCall("getTxStartStopMeterValue", 500ms)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
                kills_in_stop++;
                driver.kill();
                cs.take(0ms);
                continue;
            }
        }
        std::vector<unsigned int> idle;
        for (unsigned int connector : {1u, 2u}) {
            auto stopped = driver.result("stoptx", std::to_string(connector));
            ASSERT_TRUE(stopped);
            if (!(*stopped)["ok"].GetBool()) {
                idle.push_back(connector);
            }
        }
        for (unsigned int connector : idle) {
            driver.command("starttx " + std::to_string(connector) + " R" + session + std::to_string(connector));
        }
        if (last) {
            // Every session ends; the last stops are the last messages queued
            for (unsigned int connector : idle) {
                auto started = driver.result("starttx", std::to_string(connector) + " ");
                ASSERT_TRUE(started);
                ASSERT_NE(text(*started, "value").find("Accepted"), std::string::npos);
                ASSERT_TRUE(driver.run("stoptx " + std::to_string(connector) + " FINAL" + std::to_string(connector) +
                                       " Local"));
            }
            ASSERT_TRUE(peertest::waitUntil(
                [&] {
                    cs.take(0ms);
                    int finals = 0;
                    for (const Message& call : cs.calls()) {
                        finals += ((call.action == "StopTransaction") &&
                                   (member(parse(call.payload), "idTag").rfind("FINAL", 0) == 0))
                                      ? 1
                                      : 0;
                    }
                    return finals >= 2;
                },
                60s));
            ASSERT_TRUE(driver.run("quit"));
            break;
        }
        if (live && ((random() % 2) == 0)) {
            // At the k-th transaction message, before or just after its answer
            cs.waitCalls(1 + random() % 4, 3s);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        } else {
            // Away: long enough, now and then, for samples and stops under the provisional id
            std::this_thread::sleep_for(std::chrono::milliseconds(live ? random() % 2500 : 2200 + random() % 2000));
        }
        driver.kill();
        cs.take(0ms);
    }
    cs.take(500ms);

    // What was queued, and what is queued still
    ocpp::database::Database db;
    ASSERT_TRUE(db.open(db_path.string()));
    std::vector<Message> pushed;
    for (Message& message : rows(db, "SELECT connector_id, action, request FROM Pushed ORDER BY seq;")) {
        if (TRANSACTION_ACTIONS.count(message.action) != 0u) {
            pushed.push_back(message);
        }
    }
    std::vector<Message> queued;
    for (Message& message : rows(db, "SELECT connector_id, action, request FROM RequestFifo ORDER BY id;")) {
        if (TRANSACTION_ACTIONS.count(message.action) != 0u) {
            queued.push_back(message);
        }
    }
    ASSERT_LE(queued.size(), pushed.size());
    for (size_t i = 0; i < queued.size(); i++) {
        const Message& expected = pushed[pushed.size() - queued.size() + i];
        ASSERT_EQ(queued[i].action + " " + queued[i].payload, expected.action + " " + expected.payload)
            << "the queue is not the tail of what was pushed";
    }

    // Both lists come with any failure below
    std::string transcript = "\nqueued:";
    for (const Message& m : pushed) {
        transcript += "\n  " + std::to_string(m.connector) + " " + m.action + " " + m.payload;
    }
    transcript += "\nseen by the central system:";
    for (const Message& m : cs.calls()) {
        transcript += "\n  " + m.action + " " + m.payload;
    }
    SCOPED_TRACE(transcript);
    // Walk the pushes and the central system's frames together
    const std::vector<Message>& calls = cs.calls();
    std::map<unsigned int, std::set<int>> learned;  // ids answered to each connector's last start
    std::map<int, std::string> stops;  // each transaction's stop, by id
    int start_answers = 0;
    size_t seen = 0;
    size_t duplicates = 0;
    for (size_t i = 0; i < pushed.size(); i++) {
        // The queued ones may have left before the end, not yet answered
        const bool still_queued = (i + queued.size() >= pushed.size());
        const Message& push = pushed[i];
        const std::string context = "push " + std::to_string(i) + ": " + push.action + " " + push.payload;
        rapidjson::Document expected = parse(push.payload);
        ASSERT_TRUE(expected.IsObject()) << context;
        if (push.action == "StartTransaction") {
            learned[push.connector].clear();
        }
        size_t deliveries = 0;
        while (seen < calls.size()) {
            const Message& call = calls[seen];
            rapidjson::Document got = parse(call.payload);
            if (call.action != push.action) {
                break;
            }
            if (expected.HasMember("transactionId") && expected["transactionId"].IsInt() &&
                (expected["transactionId"].GetInt() < 0) && got.HasMember("transactionId")) {
                // The one member the replay may change
                rapidjson::Document substituted = parse(push.payload);
                substituted["transactionId"].CopyFrom(got["transactionId"], substituted.GetAllocator());
                if (!(substituted == got)) {
                    break;
                }
            } else if (!(expected == got)) {
                break;
            }
            if ((push.action == "StopTransaction") && got.HasMember("transactionId")) {
                const auto stop = stops.emplace(got["transactionId"].GetInt(), push.payload).first;
                EXPECT_EQ(stop->second, push.payload) << context << ": a second stop of the transaction";
            }
            if (got.HasMember("transactionId")) {
                const int id = got["transactionId"].GetInt();
                EXPECT_GT(id, 0) << context;
                EXPECT_EQ(learned[push.connector].count(id), 1u)
                    << context << "\nsent with " << id << ": not an id answered to the session's start";
            }
            if (push.action == "StartTransaction") {
                learned[push.connector].insert(FIRST_ID + start_answers);
            }
            deliveries++;
            seen++;
            if (push.action == "StartTransaction") {
                start_answers++;
            }
        }
        ASSERT_TRUE(still_queued || (deliveries >= 1u)) << context << "\nnever reached the central system; it saw next: "
                                  << ((seen < calls.size()) ? calls[seen].action + " " + calls[seen].payload : "nothing");
        duplicates += (deliveries > 1u) ? deliveries - 1u : 0u;
    }
    EXPECT_EQ(seen, calls.size()) << "the central system saw a message never queued: " << calls[seen].action << " "
                                  << calls[seen].payload;
    // Enough happened for the test to mean something
    EXPECT_GE(pushed.size(), rounds);
    std::cout << "rounds " << rounds << ", pushed " << pushed.size() << ", delivered " << calls.size()
              << ", duplicates " << duplicates << ", kills while stopping " << kills_in_stop << std::endl;
}

// With the central system away, a start or a stop whose call has returned is on the disk: a kill
// right after it finds the message queued once the charge point runs again.
TEST(Ocpp16TransactionKills, AnAcknowledgedMessageIsQueuedAfterAKillWhileTheLinkIsDown) {
    testdir::ScratchDir dir;
    const fs::path db_path = dir / "ocpp16.db";
    const fs::path settings = writeSettings(dir, db_path, DEAD_URL);
    const auto queued = [&](const std::string& action, const std::string& tag) {
        ocpp::database::Database db;
        EXPECT_TRUE(db.open(db_path.string()));
        int found = 0;
        for (const Message& message : rows(db, "SELECT connector_id, action, request FROM RequestFifo ORDER BY id;")) {
            found += ((message.connector == 1u) && (message.action == action) &&
                      (member(parse(message.payload), "idTag") == tag))
                         ? 1
                         : 0;
        }
        return found;
    };
    struct Step {
        const char* command;
        const char* action;
        const char* tag;
    };
    for (const Step& step : {Step{"starttx 1 KILLSTART", "StartTransaction", "KILLSTART"},
                             Step{"stoptx 1 KILLSTOP Local", "StopTransaction", "KILLSTOP"}}) {
        SCOPED_TRACE(step.command);
        {
            Driver driver(settings);
            ASSERT_TRUE(driver.started());
            ASSERT_TRUE(driver.run("start"));
            auto answer = driver.run(step.command);
            ASSERT_TRUE(answer);
            ASSERT_TRUE((*answer)["ok"].GetBool()) << text(*answer, "value");
            driver.kill();
        }
        // Started again, still away: the message waits in the queue, once
        {
            Driver driver(settings);
            ASSERT_TRUE(driver.started());
            ASSERT_TRUE(driver.run("start"));
            ASSERT_TRUE(driver.run("quit"));
        }
        EXPECT_EQ(queued(step.action, step.tag), 1);
    }
}

}  // namespace
