// Black-box station coordination of the service: the persistent station key, a station with
// discovery switched off, and two stations of one group that find each other over their
// websockets with and without the HTTP API's token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "scratch_dir.h"
#include "service_process.h"
#include "support/station_folder.h"
#include "ws_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
// The tests wait for this line before they look at threads, files or further output, which would
// otherwise depend on timing.
const std::string kStarted = "[Main] KESL service started";

// The service rejects this peer's key and skips the peer. The same value is compared with the file
// afterwards, to show that a skipped peer is not lost from it.
const json kTrusted = json::array({{{"station_id", "PEER"}, {"public_key", "AAAA"}, {"address", "127.0.0.1:1"}}});

// Replaces "services" as a whole, so only the websocket port remains there, but changes "group"
// key by key, so its other settings from the simulated station survive.
void writeConfig(fs::path const& dir, uint16_t port, bool discovery) {
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    json config = json::parse(in);
    config["services"] = {{"websocket", {{"port", port}}}};
    config["group"]["discovery_enabled"] = discovery;
    config["group"]["trusted_peers"] = kTrusted;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions are set and the service reads it.
    std::ofstream(dir / "config.json") << config.dump(2);
    fs::permissions(dir / "config.json", fs::perms(0600));
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileBytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself and does not follow a symbolic link. The mask drops the file
// type and keeps the permission bits; 0 stands for a failed call and matches none of the expected
// modes.
unsigned modeOf(fs::path const& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Reads the thread names from /proc, so the process must still be running: listing the threads of
// one that has gone throws.
bool hasThread(pid_t pid, std::string const& name) {
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm = fileBytes(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

}  // namespace

// Both runs use the same directory. The first has to create the key and say so; the second has to
// use the same bytes and stay silent about creating one.
TEST(ServiceCoordination, StationKeyIsPrivateAndKeptAcrossStarts) {
    testdir::ScratchDir dir;
    writeConfig(dir.path(), wstest::freeTcpPort(), true);
    const fs::path key = dir.path() / "data/coordination/station_key";
    std::string first;
    for (int run = 0; run < 2; ++run) {
        // Declared inside the loop, so the first process is gone before the second starts on the
        // same files and port.
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
        EXPECT_NE(service.out().find("Station Coordination service started"), std::string::npos);
        EXPECT_TRUE(hasThread(service.pid(), "Station-Coord"));
        // Fatal, because the mode and content checks below mean nothing without the file.
        ASSERT_TRUE(fs::is_regular_file(key));
        EXPECT_EQ(modeOf(key), 0600u);
        EXPECT_EQ(modeOf(key.parent_path()), 0700u);
        const std::string bytes = fileBytes(key);
        EXPECT_EQ(bytes.size(), 32u);
        if (run == 0) {
            first = bytes;
            EXPECT_NE(service.out().find("Created the station key"), std::string::npos);
        } else {
            EXPECT_EQ(bytes, first) << "the key is reused";
            EXPECT_EQ(service.out().find("Created the station key"), std::string::npos);
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << service.out();
        EXPECT_NE(service.out().find("Stopping Station Coordination service .."), std::string::npos);
        const std::string out = service.out();
        // The order of shutdown is client, then server, then the coordination service; the
        // positions in the output are compared to hold it.
        EXPECT_LT(out.find("Discovery client stopped"), out.find("Discovery server stopped"));
        EXPECT_LT(out.find("Discovery server stopped"), out.find("Station Coordination service stopped"));
        EXPECT_NE(out.find("Trusted peer PEER has no valid public key, skipped"), std::string::npos);
    }
    // The device's own writes of the "group" section keep the trust list.
    const json saved = json::parse(fileBytes(dir.path() / "config.json"));
    EXPECT_TRUE(saved["group"].contains("station_priority")) << "the device rewrote the section";
    // Compares the whole list, so a dropped, reordered or rewritten peer would fail here.
    EXPECT_EQ(saved["group"]["trusted_peers"], kTrusted);
}

TEST(ServiceCoordination, DiscoveryDisabledMakesNoKeyAndNoThread) {
    testdir::ScratchDir dir;
    writeConfig(dir.path(), wstest::freeTcpPort(), false);
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    EXPECT_NE(service.out().find("StationCoordinationService: Discovery disabled, not starting"), std::string::npos);
    // The start still reports success with discovery off; only the missing thread and the missing
    // key show that nothing runs.
    EXPECT_NE(service.out().find("Station Coordination service started"), std::string::npos);
    EXPECT_FALSE(hasThread(service.pid(), "Station-Coord"));
    // Linux keeps at most 15 characters of a thread name, so the 16 characters of
    // "Discovery-Server" can appear without the final r.
    EXPECT_TRUE(hasThread(service.pid(), "Discovery-Serve") || hasThread(service.pid(), "Discovery-Server"));
    EXPECT_FALSE(fs::exists(dir.path() / "data/coordination/station_key"));
    // The status report comes every 15 s.
    ASSERT_TRUE(service.waitForStdout("  Coordination Service: STOPPED")) << service.out();
    // The setting stops only the coordination service; the discovery server and client keep
    // running, as the same report shows.
    EXPECT_NE(service.out().find("  Discovery Server: RUNNING"), std::string::npos);
    EXPECT_NE(service.out().find("  Discovery Client: RUNNING"), std::string::npos);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

// The station with the lower id dials its peer's websocket and presents no token: with a
// token set on both, the link still carries each station's announce to the other.
TEST(ServiceCoordination, TwoStationsOfAGroupFindEachOtherWithAndWithoutAToken) {
    for (char const* token : {"", "group-t0ken"}) {
        SCOPED_TRACE(*token == '\0' ? "no token" : "token");
        testdir::ScratchDir dir;
        const std::array<std::string, 2> ids = {"TWO-1", "TWO-2"};
        const std::array<uint16_t, 2> ports = {wstest::freeTcpPort(), wstest::freeTcpPort()};
        // The callback is applied to the configuration of each station, so both get the same token
        // or both get none.
        ASSERT_TRUE(testsupport::writeLoopbackPair(dir.path(), ids, ports, 0x41, [&](size_t, json& config) {
            if (*token != '\0') config["services"]["http"]["token"] = token;
            config["group"]["discovery_enabled"] = true;
        }));
        // Both processes are started before either is waited for, because neither can discover a
        // peer that is not running yet.
        std::array<std::unique_ptr<ServiceProcess>, 2> stations;
        for (size_t i = 0; i < 2; ++i) {
            const fs::path root = dir.path() / ids[i];
            stations[i] = std::make_unique<ServiceProcess>(kBinary, root, std::vector<std::string>{}, root);
        }
        for (size_t i = 0; i < 2; ++i) {
            ServiceProcess& station = *stations[i];
            // With two stations, 1 - i is the index of the other one: station 0 has to report
            // "TWO-2" and station 1 "TWO-1".
            ASSERT_TRUE(station.waitForStdout("StationCoordinationService: New station discovered: " + ids[1 - i]))
                << ids[i] << "\n"
                << station.out().substr(0, 6000);
            EXPECT_EQ(station.out().find("button messages refused"), std::string::npos);
        }
        for (auto& station : stations) {
            station->signal(SIGTERM);
            EXPECT_EQ(station->wait(), 0);
            if (*token != '\0') {
                // The token must not turn up in the output of either station. The check is limited
                // to the round with a token, since an empty string is found in any text.
                EXPECT_EQ(station->out().find(token), std::string::npos);
            }
        }
    }
}
