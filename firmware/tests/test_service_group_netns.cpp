// Four service processes, each in a network namespace of its own made by the test (a user
// namespace with a bridge and one veth link per station): they pin each other's keys, elect
// one master, share its 20 A by priority in 6 A steps, and elect a new master after the old
// one is killed, which gives the survivors their parts. Skipped where unprivileged namespaces
// are not available.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../ocpp/tests/node_peer.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/station_folder.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kStations = 4;

std::string fileText(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string stationId(int i) { return "NS-" + std::to_string(i); }
std::string addressOf(int i) { return "10.77.0." + std::to_string(i); }

// Plumbing run as root of a fresh user namespace: a bridge, and per station a namespace held by
// a sleeper, linked to the bridge; then the services, one per namespace, output to files.
std::string orchestration(std::string const& binary) {
    std::string script = R"SH(set -e
ip link set lo up
ip link add br0 type bridge
ip link set br0 up
for i in 1 2 3 4; do
  unshare -n sleep 600 > /dev/null 2>&1 &
  h=$!
  echo $h > holder$i.pid
  while [ "$(readlink /proc/$h/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  ip link add h$i type veth peer name eth0 netns $h
  ip link set h$i master br0 up
  nsenter -t $h -n sh -c "ip link set lo up; ip addr add 10.77.0.$i/24 dev eth0; ip link set eth0 up"
done
for i in 1 2 3 4; do
  (cd s$i && KESL_ROOT_PREFIX=$PWD KESL_HTTP_PORT=0 exec nsenter -t $(cat ../holder$i.pid) -n BINARY > out.log 2>&1) &
  echo $! > service$i.pid
done
echo plumbed
wait
)SH";
    script.replace(script.find("BINARY"), 6, binary);
    return script;
}

class Stations {
public:
    explicit Stations(fs::path root) : m_root(std::move(root)) {}
    ~Stations() {
        for (int i = 1; i <= kStations; ++i) {
            for (char const* kind : {"service", "holder"}) {
                const std::string pid = fileText(m_root / (std::string(kind) + std::to_string(i) + ".pid"));
                if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
            }
        }
    }
    std::string log(int i) const { return fileText(m_root / ("s" + std::to_string(i)) / "out.log"); }
    void kill(int i) const {
        const std::string pid = fileText(m_root / ("service" + std::to_string(i) + ".pid"));
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }

private:
    fs::path m_root;
};

// The station's latest election result: "MASTER", "SLAVE" or empty.
std::string roleOf(std::string const& log) {
    const size_t master = log.rfind("[MasterElection] This station elected as MASTER");
    const size_t slave = log.rfind("[MasterElection] This station elected as SLAVE");
    if (master == std::string::npos && slave == std::string::npos) return "";
    if (slave == std::string::npos || (master != std::string::npos && master > slave)) return "MASTER";
    return "SLAVE";
}

// The one station whose latest result is master while every other live one is slave; 0 if none.
int settledMaster(Stations const& stations, int dead);

// The last "Allocation for <id>: <amps>A (pause=<flag>)" of a master's log for each station.
json lastAllocations(std::string const& log) {
    static const std::string marker = "[GroupCurrentLimit] Allocation for ";
    json out = json::object();
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t id = at + marker.size();
        const size_t colon = log.find(": ", id);
        const size_t amps = log.find("A (pause=", colon);
        const size_t end = log.find(')', amps);
        if (colon == std::string::npos || amps == std::string::npos || end == std::string::npos) break;
        out[log.substr(id, colon - id)] = {std::stof(log.substr(colon + 2, amps - colon - 2)),
                                           log.substr(amps + 9, end - amps - 9) == "true"};
    }
    return out;
}

// The election lines of every station, for a failure message.
std::string electionTrace(class Stations const& stations);

bool shares(json const& allocations, std::vector<int> const& served, std::vector<int> const& paused) {
    for (int i : served) {
        if (!allocations.contains(stationId(i))) return false;
        const float amps = allocations[stationId(i)][0].get<float>();
        if (amps < 6.66f || amps > 6.67f || allocations[stationId(i)][1] != false) return false;
    }
    for (int i : paused) {
        if (!allocations.contains(stationId(i)) || allocations[stationId(i)][1] != true) return false;
    }
    return allocations.size() == served.size() + paused.size();
}

}  // namespace

TEST(ServiceGroupNamespaces, FourStationsElectShareAndFailOver) {
    // A minute of four sanitizer-built services: asked for with KESL_NAMESPACE_TESTS=1.
    if (std::getenv("KESL_NAMESPACE_TESTS") == nullptr || std::string(std::getenv("KESL_NAMESPACE_TESTS")) != "1") {
        GTEST_SKIP() << "set KESL_NAMESPACE_TESTS=1 to run the four-namespace station test";
    }
    if (!testsupport::TestPki::run({"unshare", "-rn", "true"}) ||
        !testsupport::TestPki::run({"unshare", "-rn", "ip", "link", "add", "br0", "type", "bridge"})) {
        GTEST_SKIP() << "unprivileged user and network namespaces are not available here";
    }
    testdir::ScratchDir dir;
    std::array<std::string, kStations + 1> keys;
    for (int i = 1; i <= kStations; ++i) {
        const fs::path root = dir.path() / ("s" + std::to_string(i));
        std::array<uint8_t, 32> seed{};
        for (size_t b = 0; b < seed.size(); ++b) seed[b] = static_cast<uint8_t>(i * 37 + b);
        keys[i] = testsupport::makeStationFolder(root, stationId(i), seed);
        ASSERT_FALSE(keys[i].empty()) << stationId(i);
    }
    for (int i = 1; i <= kStations; ++i) {
        std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
        json config = json::parse(in);
        config["services"] = {{"websocket", {{"port", 25433}, {"bind_address", "0.0.0.0"}}}};
        config["device"]["main_circuit_breaker_current_max"] = 20;
        config["device"]["charging_power_user_max_w"] = 16 * 3 * 230;
        config["device"]["log_level_max"] = 1;
        json& group = config["group"];
        group["discovery_bind_address"] = "0.0.0.0";  // the stations' own network, not loopback
        group["energy_group_id"] = 1;
        group["topological_group_id"] = 1;
        group["group_current_limit_enabled"] = true;
        group["station_priority"] = i;
        group["trusted_peers"] = json::array();
        for (int j = 1; j <= kStations; ++j) {
            if (j != i) {
                group["trusted_peers"].push_back(
                    {{"station_id", stationId(j)}, {"public_key", keys[j]}, {"address", addressOf(j) + ":25433"}});
            }
        }
        const fs::path file = dir.path() / ("s" + std::to_string(i)) / "config.json";
        std::ofstream(file) << config.dump(2);
        fs::permissions(file, fs::perms(0600));
    }
    std::ofstream(dir.path() / "plumbing.sh") << orchestration(KESL_SERVICE_BINARY);

    // The plumbing's shell holds the namespace of the bridge: it goes last.
    testproc::ServiceProcess plumbing("/usr/bin/unshare", dir.path(), {"-rn", "bash", "plumbing.sh"}, dir.path());
    Stations stations(dir.path());
    ASSERT_TRUE(plumbing.waitForStdout("plumbed")) << plumbing.out() << plumbing.err();

    // One master; its allocation log shows three 6.67 A shares and the priority-4 station paused.
    int master = 0;
    const auto patience = std::chrono::seconds(150);
    ASSERT_TRUE(peertest::waitUntil(
        [&] {
            master = settledMaster(stations, 0);
            return master != 0 && shares(lastAllocations(stations.log(master)), {1, 2, 3}, {4});
        },
        patience))
        << electionTrace(stations);
    for (int i = 1; i <= kStations; ++i) {
        if (i == master) continue;
        const std::string log = stations.log(i);
        EXPECT_NE(log.rfind("This station elected as SLAVE, master is: " + stationId(master)), std::string::npos);
    }

    // The master is killed: the others fail over and the new master gives each survivor its
    // part; the dead station's part stays kept back, so the priority-4 station stays paused.
    stations.kill(master);
    const int old = master;
    int next = 0;
    ASSERT_TRUE(peertest::waitUntil(
        [&] {
            next = settledMaster(stations, old);
            if (next == 0 || stations.log(next).find("Master timeout! Initiating failover election.") ==
                                 std::string::npos) {
                return false;
            }
            std::vector<int> served;
            for (int i = 1; i < kStations; ++i) {
                if (i != old) served.push_back(i);
            }
            const std::vector<int> paused = old == kStations ? std::vector<int>{} : std::vector<int>{kStations};
            return shares(lastAllocations(stations.log(next)), served, paused);
        },
        patience))
        << electionTrace(stations);
}

namespace {

std::string electionTrace(Stations const& stations) {
    std::string out;
    for (int i = 1; i <= kStations; ++i) {
        const std::string log = stations.log(i);
        out += "== " + stationId(i) + " " + lastAllocations(log).dump() + "\n";
        size_t lines = 0;
        for (size_t end = log.size(); end > 0 && lines < 12;) {
            const size_t start = log.rfind('\n', end - 1);
            const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
            if (line.find("[MasterElection]") != std::string::npos && line.find("Broadcast:") == std::string::npos) {
                out += line + "\n";
                ++lines;
            }
            if (start == std::string::npos) break;
            end = start;
        }
    }
    return out;
}

int settledMaster(Stations const& stations, int dead) {
    int master = 0;
    for (int i = 1; i <= kStations; ++i) {
        if (i == dead) continue;
        const std::string role = roleOf(stations.log(i));
        if (role == "MASTER") {
            if (master != 0) return 0;
            master = i;
        } else if (role != "SLAVE") {
            return 0;
        }
    }
    return master;
}

}  // namespace
