// Black-box test of the service on the simulated station: the charging report of a running
// simulated session follows the session, survives a hard kill, and the files it lives in
// are the owner's alone; a first run raises no false alarm; the README's examples run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "service_process.h"
#include "support/log_lines.h"
#include "ws_test_support.h"
#include "zyl/command.h"

namespace {

namespace fs = std::filesystem;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kStarted = "[Main] KESL service started";

int modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The simulated station in a fresh folder, as scripts/run.sh starts it the first time.
std::unique_ptr<ServiceProcess> firstRun(const testdir::ScratchDir& dir) {
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "config.json");
    fs::permissions(dir / "config.json", fs::perms(0600));
    return std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
}

using testproc::errorLines;
using testproc::linesAt;

// Repeats the query until it prints something; returns what it printed last.
std::string queryUntilARow(const fs::path& database, const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + testproc::kPatience;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
        got = dbtest::sqliteTool(database, sql);
        if (!got.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
}

TEST(SimulatedStation, KilledMidSessionTheReportKeepsTheEnergyCharged) {
    testdir::ScratchDir dir;
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "config.json");
    fs::permissions(dir / "config.json", fs::perms(0600));
    const fs::path database = dir / "database";

    auto service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    // One of the three simulated cars starts charging within a minute.
    ASSERT_TRUE(service->waitForStdout("[GeneralCPManager] Charging started on CP ")) << service->out();

    // The running session's row follows the charging second by second (a second car may be
    // charging too: the oldest such row is followed).
    const std::string row = queryUntilARow(
        database,
        "SELECT id || '|' || stop_energy FROM charging_reports WHERE stop_reason = 'in_progress' AND "
        "stop_energy > 0 AND charging_time > 0 ORDER BY id LIMIT 1;");
    ASSERT_FALSE(row.empty()) << service->out();
    const std::string id = row.substr(0, row.find('|'));
    const float energyAtKill = std::stof(row.substr(row.find('|') + 1));

    for (const char* name : {"config.json", "database", "database-wal", "database-shm"}) {
        EXPECT_EQ(modeOf(dir / name), 0600) << name;
    }

    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);

    // The restart closes the interrupted session, ended with the power, with what was charged up
    // to the kill.
    service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
    ASSERT_TRUE(service->waitForStdout("[GeneralCPManager] Finalized interrupted session (record " + id + ","))
        << service->out();
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(), 0);

    const std::string closed = dbtest::sqliteTool(
        database, "SELECT stop_reason || '|' || (charging_time > 0) || '|' || (stop_energy - start_energy) FROM "
                  "charging_reports WHERE id = " + id + ";");
    ASSERT_EQ(closed.substr(0, closed.rfind('|')), "power_loss|1") << closed;
    EXPECT_GE(std::stof(closed.substr(closed.rfind('|') + 1)), energyAtKill) << closed;
    EXPECT_GT(energyAtKill, 0.0f);

    // The abnormal end was spooled as an incident, in a file as private as the database.
    ASSERT_TRUE(fs::exists(dir / "incident_spool.jsonl"));
    EXPECT_EQ(modeOf(dir / "incident_spool.jsonl"), 0600);
    EXPECT_EQ(modeOf(database), 0600);
}

// The README's first session on the simulated station: a card added, a car plugged in, the
// card tapped on the virtual reader, charging (its report listed as it runs), the card tapped
// again, the report. No log line carries a card's whole UID.
TEST(SimulatedStation, FirstSessionWithACardLogsItsUidMasked) {
    testdir::ScratchDir dir;
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "config.json");
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    const std::string base = service.httpBase();
    ASSERT_FALSE(base.empty()) << service.out();
    const auto post = [&](const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", base + path, "-d", body}).json();
    };

    // Every strategy has its grid meter.
    const auto info = httptest::curl({base + "/device/info"}).json();
    EXPECT_EQ(info["charging_strategy_support"],
              nlohmann::json::parse(R"({"boost": "supported", "eco": "supported", "normal": "supported"})"));

    EXPECT_EQ(post("/rfid/card/add", R"({"uid": "04AABBCCDD", "name": "My card"})").value("success", false), true);
    // The scenario cars stopped and gone, one car on 101
    for (const char* id : {"101", "102", "103"}) {
        for (const char* type : {"disable_auto", "disconnect_vehicle"}) {
            const auto done = post("/simulator/action", std::string(R"({"internal_id": )") + id +
                                                            R"(, "action": {"type": ")" + type + R"("}})");
            EXPECT_EQ(done.value("success", false), true) << id << " " << type;
        }
    }
    post("/simulator/action", R"({"internal_id": 101, "action": {"type": "connect_vehicle"}})");
    const std::string tap = R"({"uid": "04AABBCCDD", "reader_internal_id": 301})";
    const auto accepted = post("/rfid/simulator/scan", tap);
    EXPECT_EQ(accepted, nlohmann::json::parse(R"({"card_action": "authorized", "card_result": "accepted", "success": true})"));
    const auto status = post("/general/cp/status", R"({"internal_id": 101})");
    EXPECT_EQ(status.value("authorized", false), true) << status.dump();
    EXPECT_EQ(status.value("authorized_by", ""), "rfid");
    // Another card tapped takes no authorised charge point over: it waits on the ones without a car
    // (the same card again withdraws that), the first card's session stays.
    EXPECT_EQ(post("/rfid/card/add", R"({"uid": "04BBCCDDEE", "name": "Other card"})").value("success", false), true);
    const std::string other = R"({"uid": "04BBCCDDEE", "reader_internal_id": 301})";
    EXPECT_EQ(post("/rfid/simulator/scan", other).value("card_result", ""), "accepted");
    for (const char* id : {"101", "102", "103"}) {
        const auto cp = post("/general/cp/status", std::string(R"({"internal_id": )") + id + "}");
        EXPECT_EQ(cp.value("auth_pending", true), std::string(id) != "101") << id << " " << cp.dump();
        EXPECT_EQ(cp.value("authorized", false), std::string(id) == "101") << id << " " << cp.dump();
    }
    EXPECT_EQ(post("/rfid/simulator/scan", other).value("card_result", ""), "accepted");
    for (const char* id : {"102", "103"}) {
        const auto cp = post("/general/cp/status", std::string(R"({"internal_id": )") + id + "}");
        EXPECT_EQ(cp.value("auth_pending", true), false) << id << " " << cp.dump();
    }
    post("/simulator/action", R"({"internal_id": 101, "action": {"type": "start_charging", "power": 11000}})");
    ASSERT_TRUE(service.waitForStdout("[GeneralCPManager] Charging started on CP 101")) << service.out();
    // The running session's report is listed, its stop reason not yet known
    const auto running = post("/history/page", R"({"offset": 0, "limit": 1})");
    ASSERT_EQ(running.value("records", nlohmann::json::array()).size(), 1u) << running.dump();
    EXPECT_EQ(running["records"][0].value("token", ""), "04AABBCCDD") << running.dump();
    EXPECT_EQ(running["records"][0].value("stop_reason", ""), "unknown") << running.dump();
    EXPECT_EQ(post("/rfid/simulator/scan", tap).value("card_result", ""), "accepted");
    const auto unknown = post("/rfid/simulator/scan", R"({"uid": "04EEFF0011", "reader_internal_id": 301})");
    EXPECT_EQ(unknown.value("card_reason", ""), "not_found") << unknown.dump();

    // The card's report among those of the scenario cars that came before
    const auto page = post("/history/page", R"({"offset": 0, "limit": 10})");
    int reports = 0;
    for (const auto& record : page.value("records", nlohmann::json::array())) {
        if (record.value("token", "") != "04AABBCCDD") continue;
        ++reports;
        EXPECT_EQ(record.value("evse_id", ""), "101");
        EXPECT_EQ(record.value("stop_reason", ""), "local");
    }
    EXPECT_EQ(reports, 1) << page.dump();

    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0);
    const std::string log = service.out() + service.err();
    EXPECT_EQ(log.find("04AABBCCDD"), std::string::npos);
    EXPECT_EQ(log.find("04EEFF0011"), std::string::npos);
    EXPECT_NE(log.find("[VirtualRFID] Simulated card scan: ******CCDD"), std::string::npos);
    EXPECT_NE(log.find("RFID UID [******0011] not in local DB and no OCPP service is running"), std::string::npos);
}

// A first run raises no false alarm: nothing at error level (so no incident either) while the
// scenario runs, a browser page is refused and a client drops without a close frame; what the
// simulated station lacks on purpose is said once, at info; no line is at debug, from the first.
TEST(SimulatedStation, FirstRunLogsNoErrorLine) {
    testdir::ScratchDir dir;
    auto service = firstRun(dir);
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    ASSERT_TRUE(service->waitForStdout("[GeneralCPManager] Vehicle connected on CP ")) << service->out();

    const std::string ws = "http://127.0.0.1:25433/";
    const httptest::Reply page =
        httptest::curl({"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Version: 13",
                        "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Origin: http://page.example", ws});
    EXPECT_EQ(page.status, 403) << page.body;
    ASSERT_TRUE(service->waitForStdout(" refused with 403: ")) << service->out();
    {
        wstest::RawClient dropped(25433);
        ASSERT_TRUE(dropped.open());
    }
    // Gone without a close frame: an end of file, or a reset where pushes were still unread
    ASSERT_TRUE(service->waitForStdout("Disconnect close local:[1006,")) << service->out();

    service->signal(SIGINT);
    ASSERT_EQ(service->wait(), 0);
    const std::string out = service->out() + service->err();
    EXPECT_EQ(errorLines(out), "");
    EXPECT_NE(linesAt(out, {"info"}).find(" refused with 403: "), std::string::npos);
    EXPECT_EQ(linesAt(out, {"info"}).find("Handshake ended with HTTP error"), std::string::npos);
    for (const char* once :
         {"[DeviceManager] No station board here (", "ProtocolProxyManager: 'cloud_stream' not started: "}) {
        const std::string line = once;
        EXPECT_NE(out.find(line), std::string::npos) << line;
        EXPECT_EQ(out.find(line), out.rfind(line)) << line;
    }
    EXPECT_EQ(out.find("Emitting event"), std::string::npos);
    // At info and above from the first line, as the README says
    EXPECT_EQ(linesAt(out, {"debu", "trac"}), "");
    std::ifstream spool(dir / "incident_spool.jsonl");
    const std::string incidents((std::istreambuf_iterator<char>(spool)), std::istreambuf_iterator<char>());
    EXPECT_EQ(incidents.find("\"log_error\""), std::string::npos) << incidents;
}

// The README's button message, sent as it shows it from the station itself, lights button 0's
// LED and darkens button 1's; a simulated release of button 0 reaches the client.
TEST(SimulatedStation, ReadmeButtonMessageSetsTheButtonLeds) {
    std::ifstream readme(fs::path(KESL_SOURCE_DIR) / "README.md");
    std::string message;
    for (std::string line; message.empty() && std::getline(readme, line);) {
        const size_t at = line.find("{\"payload\": {\"leds\": ");
        if (at != std::string::npos) message = line.substr(at);
    }
    ASSERT_FALSE(message.empty()) << "the README shows no button message";

    testdir::ScratchDir dir;
    auto service = firstRun(dir);
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    const std::string base = service->httpBase();
    EXPECT_EQ(httptest::curl({base + "/buttons/config"}).json(), nlohmann::json::parse(R"([
        {"active_low": true, "contact_gpio": 16, "index": 0, "led_gpio": 20},
        {"active_low": true, "contact_gpio": 26, "index": 1, "led_gpio": 19}])"));

    wstest::WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("readme", "ws://127.0.0.1:25433");
    ASSERT_TRUE(clients.opened("readme")) << service->out();
    clients.send("readme", message);
    ASSERT_TRUE(service->waitForStdout("LED state set successfully for custom ID: 1, level: 0")) << service->out();
    EXPECT_NE(service->out().find("LED state set successfully for custom ID: 0, level: 1"), std::string::npos);

    const auto released = httptest::curl({"-X", "POST", base + "/buttons/simulator/event", "-d",
                                          R"({"index": 0, "state": "release"})"});
    EXPECT_EQ(released.json(), nlohmann::json::parse(R"({"success": true})"));
    EXPECT_EQ(clients.next("readme", "button_event"),
              nlohmann::json::parse(
                  R"({"event": "button_event", "payload": {"gpio_pin": 16, "index": 0, "state": "release"}})"));

    service->signal(SIGINT);
    ASSERT_EQ(service->wait(), 0);
    const std::string out = service->out();
    EXPECT_EQ(out.find("Failed to set LED state"), std::string::npos);
    // The release at info, its event at debug only
    EXPECT_NE(out.find("Button released on GPIO 16"), std::string::npos) << out;
    EXPECT_EQ(out.find("Emitting button event"), std::string::npos);
    EXPECT_EQ(errorLines(out), "");
}

// The shell blocks of the README's paragraph that begins with `first`, up to the next paragraph
// that begins with `next`, in their order.
std::vector<std::string> readmeBlocks(const std::string& first, const std::string& next) {
    std::ifstream readme(fs::path(KESL_SOURCE_DIR) / "README.md");
    std::vector<std::string> blocks;
    bool inside = false;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (!inside) {
            inside = line.rfind(first, 0) == 0;
            continue;
        }
        if (line.rfind(next, 0) == 0) break;
        if (line.rfind("    ", 0) == 0) {
            if (!inBlock) blocks.emplace_back();
            inBlock = true;
            blocks.back() += line.substr(4) + "\n";
        } else if (!line.empty()) {
            inBlock = false;
        }
    }
    return blocks;
}

// Runs `script` with bash in `dir`; its exit status, -1 when it did not end in time.
int runShell(const fs::path& dir, const std::string& script, std::string& out) {
    std::string err;
    int code = -1;
    zyl::system::executeWithOutput(std::vector<std::string>{"bash", "-c", "cd \"$1\" && eval \"$2\"", "bash",
                                                            dir.string(), script},
                                   60000, out, err, code);
    out += err;
    return code;
}

// The README's two button one-liners against a station with a token: the one without it is
// refused, the one that presents it at the handshake sets the LEDs.
TEST(SimulatedStation, ReadmeButtonOneLinersWithATokenSet) {
    std::ifstream readme(fs::path(KESL_SOURCE_DIR) / "README.md");
    std::vector<std::string> oneLiners;
    for (std::string line; std::getline(readme, line);) {
        if (line.find("node -e 'const ws = new (require(\"ws\"))(\"ws://127.0.0.1:25433\"") != std::string::npos) {
            oneLiners.push_back(line);
        }
    }
    ASSERT_EQ(oneLiners.size(), 2u) << "without the token, and with it";
    const size_t placeholder = oneLiners[1].find("<token>");
    ASSERT_NE(placeholder, std::string::npos) << oneLiners[1];
    oneLiners[1].replace(placeholder, 7, "readme-token");

    testdir::ScratchDir dir;
    nlohmann::json config = nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
    config["services"]["http"]["token"] = "readme-token";
    testdir::writeFile(dir / "config.json", config.dump(2));
    fs::permissions(dir / "config.json", fs::perms(0600));
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();

    std::string out;
    ASSERT_EQ(runShell(KESL_SOURCE_DIR, oneLiners[0], out), 0) << out;
    ASSERT_TRUE(service.waitForStdout("button messages refused (no token presented)")) << service.out();
    ASSERT_EQ(runShell(KESL_SOURCE_DIR, oneLiners[1], out), 0) << out;
    ASSERT_TRUE(service.waitForStdout("LED state set successfully for custom ID: 1, level: 0")) << service.out();
    EXPECT_NE(service.out().find("LED state set successfully for custom ID: 0, level: 1"), std::string::npos);
    service.signal(SIGINT);
    ASSERT_EQ(service.wait(), 0);
    // Only the second set them
    const std::string log = service.out();
    const std::string set = "LED state set successfully for custom ID: 1, level: 0";
    EXPECT_EQ(log.find(set), log.rfind(set));
}

// The README's several stations on one machine, run as written in a folder laid out as the
// repository: made, started, their keys read and listed as each other's peers, started again as
// one group that puts its part table in force and offers the currents the README names, takes
// a priority saved on one station into the parts, and stopped cleanly.
TEST(SimulatedStation, ReadmeGroupOfThreeFormsAndStops) {
    if (!testproc::privateNetwork()) GTEST_SKIP() << "the stations listen on fixed ports: a private network is needed";
    std::vector<std::string> blocks = readmeBlocks("A group on one machine", "Sync sessions push");
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [](const std::string& b) { return b.rfind("\"trusted_peers\"", 0) == 0; }),
                 blocks.end());
    ASSERT_EQ(blocks.size(), 6u) << "make, start, keys and stop, peers, offered currents, priority";
    const std::string& make = blocks[0];
    const std::string& start = blocks[1];
    const std::string& keysAndStop = blocks[2];
    const std::string& peers = blocks[3];
    const std::string& offered = blocks[4];
    const std::string& priority = blocks[5];
    const std::string stop = keysAndStop.substr(keysAndStop.find("kill "));

    testdir::ScratchDir dir;
    fs::create_directories(dir / "scripts");
    fs::copy_file(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json", dir / "scripts/sim-station.json");
    fs::create_directories(dir / "build/run/firmware");
    fs::create_symlink(kBinary, dir / "build/run/firmware/kesl-service");
    // Whatever happens, no station outlives the test
    struct Stations {
        fs::path dir;
        ~Stations() {
            for (int i = 1; i <= 3; ++i) {
                std::ifstream lock(dir / ("st" + std::to_string(i)) / ".lock");
                pid_t pid = 0;
                if (lock >> pid && pid > 0) ::kill(pid, SIGKILL);
            }
        }
    } stations{dir.path()};
    const auto log = [&](int i) { return testdir::readFile(dir / ("st" + std::to_string(i)) / "log"); };
    const auto serving = [&] {
        for (int i = 1; i <= 3; ++i) {
            const auto reply = httptest::curl({"http://127.0.0.1:" + std::to_string(25420 + 10 * i) + "/ping"});
            if (reply.status != 200) return false;
        }
        return true;
    };
    const auto stopped = [&] {
        for (int i = 1; i <= 3; ++i) {
            if (log(i).find("[Main] KESL service stopped") == std::string::npos) return false;
        }
        return true;
    };
    const long patience = std::chrono::milliseconds(testproc::kPatience).count();

    std::string out;
    ASSERT_EQ(runShell(dir.path(), make, out), 0) << out;
    ASSERT_EQ(runShell(dir.path(), start, out), 0) << out;
    ASSERT_TRUE(testsupport::eventually(serving, patience)) << log(1) << log(2) << log(3);
    ASSERT_EQ(runShell(dir.path(), keysAndStop, out), 0) << out;
    ASSERT_TRUE(testsupport::eventually(stopped, patience)) << log(1) << log(2) << log(3);
    ASSERT_EQ(runShell(dir.path(), peers, out), 0) << out;
    for (int i = 1; i <= 3; ++i) {
        const fs::path config = dir / ("st" + std::to_string(i)) / "config.json";
        EXPECT_EQ(modeOf(config), 0600);
        const nlohmann::json listed = nlohmann::json::parse(testdir::readFile(config))["group"]["trusted_peers"];
        ASSERT_EQ(listed.size(), 2u) << listed.dump();
        for (const auto& peer : listed) {
            const std::string id = peer.value("station_id", "");
            ASSERT_EQ(id.rfind("ST-", 0), 0u) << listed.dump();
            const std::string j = id.substr(3);
            EXPECT_NE(j, std::to_string(i));
            EXPECT_EQ(peer.value("address", ""), "127.0.0.1:" + std::to_string(25423 + 10 * std::stoi(j)));
            EXPECT_EQ(peer.value("public_key", "") + "\n", testdir::readFile(dir / ("st" + j) / "public_key"));
        }
    }

    ASSERT_EQ(runShell(dir.path(), start, out), 0) << out;
    const std::string inForce = "holds part table 1 (ST-1 8.00 A, ST-2 8.00 A, ST-3 0.00 A): in force";
    int master = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (int i = 1; i <= 3; ++i) {
                if (log(i).find(inForce) != std::string::npos) master = i;
            }
            return master != 0;
        },
        3 * patience))  // an election and the rounds of a table: generous under load
        << log(1) << log(2) << log(3);
    for (int i = 1; i <= 3; ++i) {
        if (i == master) continue;
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return log(i).find("Part table 1 (ST-1 8.00 A, ST-2 8.00 A, ST-3 0.00 A) in force, from ST-" +
                                   std::to_string(master)) != std::string::npos;
            },
            patience))
            << log(i);
    }
    // The currents offered, as the README's loop prints them
    const auto offers = [&](const std::string& expected) {
        return testsupport::eventually(
            [&] { return runShell(dir.path(), offered, out) == 0 && out == expected; }, patience);
    };
    EXPECT_TRUE(offers("{\"ST-1\":8}\n{\"ST-2\":8}\n{\"ST-3\":0}\n")) << out;
    ASSERT_EQ(runShell(dir.path(), priority, out), 0) << out;
    EXPECT_EQ(out.rfind("null", 0), 0u) << out;  // curl's progress lines follow, on its standard error
    EXPECT_TRUE(offers("{\"ST-1\":8}\n{\"ST-2\":0}\n{\"ST-3\":8}\n")) << out;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return log(master).find("holds part table 2 (ST-1 8.00 A, ST-2 0.00 A, ST-3 8.00 A): in force") !=
                   std::string::npos;
        },
        patience))
        << log(master);
    const nlohmann::json saved = nlohmann::json::parse(testdir::readFile(dir / "st3/config.json"));
    EXPECT_EQ(saved["group"].value("station_priority", 100), 0) << saved["group"].dump();
    ASSERT_EQ(runShell(dir.path(), stop, out), 0) << out;
    ASSERT_TRUE(testsupport::eventually(stopped, patience)) << log(1) << log(2) << log(3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(errorLines(log(i)), "") << i;
}

}  // namespace
