// Black-box group current limiting of the service: switched on by the group settings, the
// station alone in its group elects itself master, and the stop step ends the worker before
// the coordination service, and its charging reports count under the user's strategy; two
// stations take a priority changed either way into their part table.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../ocpp/tests/node_peer.h"
#include "db_test_support.h"
#include "http_test_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/route_reference.h"
#include "support/station_folder.h"
#include "support/test_pki.h"
#include "ws_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

bool hasThread(pid_t pid, std::string const& name) {
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

// The part table in force in a station's file: its number and each station's part (A).
struct TableInForce {
    uint64_t number = 0;
    std::map<std::string, float> parts;
};

TableInForce tableInForce(fs::path const& root) {
    std::ifstream in(root / "data/coordination/group_part_tables.json");
    const json file = json::parse(in, nullptr, false);
    TableInForce out;
    if (!file.is_object() || !file.contains("in_force") || !file["in_force"].is_object()) return out;
    out.number = file["in_force"].value("number", uint64_t{0});
    for (json const& part : file["in_force"].value("parts", json::array())) {
        out.parts[part.value("station_id", "")] = part.value("part_amps", -1.0f);
    }
    return out;
}

}  // namespace

// Two stations on a 10 A breaker (one 6 A share): the one of lower priority has the whole
// breaker in the part table. PRI-2's priority saved through POST /device/group/config, then set
// through /coordination/group-limit/enable, is its priority at once, without a new election, and
// the group's rounds bring each into the table both stations hold and into the master's status;
// the saved one stays in config.json. Master and member answer their status with the members
// docs/http-api.md lists for each.
TEST(ServiceGroupCurrent, APriorityChangedEitherWayGoesIntoThePartTable) {
    testdir::ScratchDir dir;
    const std::array<std::string, 2> ids = {"PRI-1", "PRI-2"};
    const std::array<uint16_t, 2> ports = {wstest::freeTcpPort(), wstest::freeTcpPort()};
    ASSERT_TRUE(testsupport::writeLoopbackPair(dir.path(), ids, ports, 0x51, [](size_t i, json& config) {
        config["device"]["main_circuit_breaker_current_max"] = 10;
        config["group"]["group_current_limit_enabled"] = true;
        config["group"]["station_priority"] = i + 1;
    }));
    std::array<fs::path, 2> roots;
    std::array<std::unique_ptr<ServiceProcess>, 2> stations;
    for (size_t i = 0; i < 2; ++i) {
        roots[i] = dir.path() / ids[i];
        stations[i] = std::make_unique<ServiceProcess>(KESL_SERVICE_BINARY, roots[i], std::vector<std::string>{},
                                                       roots[i]);
    }
    std::array<std::string, 2> bases;
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(stations[i]->waitForStdout("[Main] KESL service started")) << stations[i]->out();
        bases[i] = stations[i]->httpBase();
    }
    const auto status = [&](size_t i) {
        return httptest::curl({bases[i] + "/coordination/group-limit/status"}).json();
    };
    // Both stations hold the same table in force, above `after`, with these parts; the master's
    // status lists PRI-2 with `priority`.
    uint64_t number = 0;
    const auto agreed = [&](std::map<std::string, float> const& parts, uint64_t after, uint32_t priority) {
        const TableInForce one = tableInForce(roots[0]);
        const TableInForce two = tableInForce(roots[1]);
        if (one.number <= after || one.number != two.number || one.parts.size() != parts.size()) return false;
        for (auto const& [id, amps] : parts) {
            for (TableInForce const* held : {&one, &two}) {
                auto const it = held->parts.find(id);
                if (it == held->parts.end() || it->second < amps - 0.01f || it->second > amps + 0.01f) return false;
            }
        }
        for (size_t i = 0; i < 2; ++i) {
            const json s = status(i);
            if (s.value("is_master", false)) {
                for (json const& slave : s.value("slave_stations", json::array())) {
                    if (slave.value("station_id", "") == ids[1]) {
                        number = one.number;
                        return slave.value("priority", 0u) == priority;
                    }
                }
            }
        }
        return false;
    };
    const auto trace = [&] {
        std::string out;
        for (size_t i = 0; i < 2; ++i) {
            out += ids[i] + " " + status(i).dump() + " table " + std::to_string(tableInForce(roots[i]).number) + "\n";
        }
        return out;
    };
    const auto patience = std::chrono::seconds(150);
    ASSERT_TRUE(peertest::waitUntil([&] { return agreed({{ids[0], 10.0f}, {ids[1], 0.0f}}, 0, 2); }, patience))
        << trace();
    // Two stations that start at once may each elect itself before they hear each other; from the
    // agreed table on, no change of priority starts an election
    std::vector<size_t> settled;
    for (auto& station : stations) settled.push_back(station->out().size());

    struct Change {
        char const* path;
        std::string body;
        uint32_t priority;
        std::map<std::string, float> parts;
    };
    const std::vector<Change> changes = {
        {"/device/group/config", R"({"station_priority": 0})", 0, {{ids[0], 0.0f}, {ids[1], 10.0f}}},
        {"/coordination/group-limit/enable", R"({"priority": 5})", 5, {{ids[0], 10.0f}, {ids[1], 0.0f}}},
    };
    for (Change const& change : changes) {
        SCOPED_TRACE(change.path);
        const std::string role = status(1).value("election_state", "");
        const httptest::Reply reply = httptest::curl({"-X", "POST", bases[1] + change.path, "-d", change.body});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json now = status(1);
        EXPECT_EQ(now.value("priority", 0u), change.priority) << now.dump();
        EXPECT_EQ(now.value("election_state", ""), role) << "the election started again";
        const uint64_t before = number;
        EXPECT_TRUE(peertest::waitUntil([&] { return agreed(change.parts, before, change.priority); }, patience))
            << trace();
    }
    const json saved = httptest::curl({bases[1] + "/device/group/config"}).json();
    EXPECT_EQ(saved.value("station_priority", 100u), 0u) << saved.dump();
    std::ifstream file(roots[1] / "config.json");
    EXPECT_EQ(json::parse(file, nullptr, false)["group"].value("station_priority", 100u), 0u)
        << "the run's priority is not saved";

    const std::optional<std::string> documented = refdoc::documentedReply(
        std::string(KESL_SOURCE_DIR) + "/docs/http-api.md", "GET", "/coordination/group-limit/status");
    ASSERT_TRUE(documented);
    std::string error;
    const std::optional<refdoc::Shape> shape = refdoc::parseShape(*documented, error);
    ASSERT_TRUE(shape) << error;
    std::set<std::string> roles;
    for (size_t i = 0; i < 2; ++i) {
        const json answer = status(i);
        refdoc::Names names;
        EXPECT_EQ(refdoc::mismatch(*shape, answer, names), "") << answer.dump();
        roles.insert(answer.value("election_state", ""));
    }
    EXPECT_EQ(roles, (std::set<std::string>{"MASTER", "SLAVE"}));

    for (size_t i = 0; i < stations.size(); ++i) {
        stations[i]->signal(SIGTERM);
        EXPECT_EQ(stations[i]->wait(), 0);
        EXPECT_EQ(stations[i]->out().find("Multiple masters detected", settled[i]), std::string::npos)
            << stations[i]->out().substr(settled[i]);
    }
}

TEST(ServiceGroupCurrent, EnabledGroupLimitElectsTheLoneStationAndStopsWithCoordination) {
    testdir::ScratchDir dir;
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    json config = json::parse(in);
    config["services"] = {{"websocket", {{"port", wstest::freeTcpPort()}}}};
    config["group"]["energy_group_id"] = 5;
    config["group"]["group_current_limit_enabled"] = true;
    config["group"]["station_priority"] = 3;
    std::ofstream(dir.path() / "config.json") << config.dump(2);
    fs::permissions(dir.path() / "config.json", fs::perms(0600));
    // The station id is the serial number, the common name of the device certificate.
    fs::create_directories(dir.path() / "data/cert/client");
    ASSERT_TRUE(testsupport::TestPki::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "1", "-subj", "/CN=GRP-1", "-keyout",
                              (dir.path() / "data/cert/client/device.key").string(), "-out",
                              (dir.path() / "data/cert/client/device.crt").string()}));

    ServiceProcess service(KESL_SERVICE_BINARY, dir.path(), {}, dir.path());
    // From the first answer of the HTTP server to the election, nothing is offered: no
    // allocation is in force yet.
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    ASSERT_TRUE(service.waitForStdout(listening)) << service.out();
    const std::string early = service.out();
    const std::string status = "http://127.0.0.1:" +
                               std::to_string(std::stoi(early.substr(early.find(listening) + listening.size()))) +
                               "/device/current-limiter/status";
    int samples = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const httptest::Reply reply = httptest::curl({status});
        const bool elected = service.out().find("[MasterElection] This station elected as") != std::string::npos;
        if (reply.status == 200) {
            ++samples;
            EXPECT_EQ(json::parse(reply.body).value("available_current", -1.0f), 0.0f) << reply.body;
        }
        if (elected || std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_GT(samples, 0);
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out();
    EXPECT_NE(service.out().find("[GroupCurrentLimit] Enabling with priority: 3, energyGroup: 5"), std::string::npos);
    EXPECT_TRUE(hasThread(service.pid(), "GroupCurrLimit"));
    ASSERT_TRUE(service.waitForStdout("[MasterElection] This station elected as MASTER")) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    const size_t stopped = out.find("[GroupCurrentLimit] Worker thread stopped");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopped, out.find("Station Coordination service stopped"));
}

// A station charging under group limiting (alone in its group, so master of the whole breaker):
// each report counts its energy and time under the strategy the user set, "normal", which adds
// up to the whole; no strategy is unknown to the reports.
TEST(ServiceGroupCurrent, AGroupStationsReportCountsItsEnergyUnderTheUsersStrategy) {
    testdir::ScratchDir dir;
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    json config = json::parse(in);
    config["services"] = {{"websocket", {{"port", wstest::freeTcpPort()}}}};
    config["device"]["charging_strategy"] = "normal";
    config["group"]["energy_group_id"] = 5;
    config["group"]["group_current_limit_enabled"] = true;
    std::ofstream(dir.path() / "config.json") << config.dump(2);
    fs::permissions(dir.path() / "config.json", fs::perms(0600));
    std::array<uint8_t, 32> seed{};
    seed.fill(0x61);
    ASSERT_FALSE(testsupport::makeStationFolder(dir.path(), "GRP-2", seed).empty());

    ServiceProcess service(KESL_SERVICE_BINARY, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout("[MasterElection] This station elected as MASTER")) << service.out();
    // One of the simulated cars charges at the group's allocation.
    std::string row;
    const bool charged = peertest::waitUntil(
        [&] {
            row = dbtest::sqliteTool(dir / "database",
                                     "SELECT stop_energy - start_energy, eko_energy + normal_energy + boost_energy, "
                                     "normal_energy, charging_time, normal_time FROM charging_reports WHERE "
                                     "stop_energy - start_energy >= 10 ORDER BY id LIMIT 1;");
            return !row.empty();
        },
        std::chrono::seconds(150));
    ASSERT_TRUE(charged) << service.out().substr(0, 20000);
    std::vector<double> values;
    for (size_t start = 0; start <= row.size();) {
        const size_t end = std::min(row.find('|', start), row.size());
        values.push_back(std::stod(row.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_EQ(values.size(), 5u) << row;
    EXPECT_NEAR(values[1], values[0], 0.11) << "the strategies add up to the whole: " << row;
    EXPECT_NEAR(values[2], values[0], 0.11) << "all under normal: " << row;
    EXPECT_GT(values[3], 0.0) << row;
    EXPECT_EQ(values[4], values[3]) << row;

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    EXPECT_EQ(service.out().find("Unknown charging strategy"), std::string::npos);
}
