// The cloud stream client against the stand-in cloud server on loopback: how fast a server
// request reaches the idle worker, and what the worker and connection threads cost while idle.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"
#include "support/cloud_peer.h"
#include "zyl/fs.h"

namespace {

// Both benchmarks share one process-wide Setup, which holds the peer, the client and their scratch
// folder. The first benchmark to run builds it, and each checks its ready flag before measuring.
// In the latency run a command makes the peer write a request, the client's handler stamps the
// arrival under the mutex and signals, and the benchmark subtracts the peer's send time from that
// stamp. The idle run sleeps on the same open connection and compares thread CPU time with wall
// time.
int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CPU time of the threads of this process whose name starts with one of `names`.
int64_t threadCpuNs(const std::vector<std::string>& names) {
    int64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // rfind(n, 0) can match only at position 0, so this is a prefix test. A thread that ended
        // after readdir leaves the name empty and is skipped here.
        if (std::none_of(names.begin(), names.end(), [&name](const std::string& n) { return name.rfind(n, 0) == 0; })) continue;
        const pid_t tid = static_cast<pid_t>(std::stol(entry->d_name));
        // Linux builds this clock id from the inverted thread id shifted left by three, with the
        // clock kind in the low bits. Thread 5 gives 0xFFFFFFD6, that is -42. It needs no
        // pthread_t, so threads started inside the client can be read too.
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // per-thread CPU clock
        timespec used{};
        if (clock_gettime(clock, &used) == 0) total += int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
    }
    closedir(tasks);
    return total;
}

struct Setup {
    testdir::ScratchDir root;
    testsupport::CloudPeer peer;
    kesl::DeviceManager devices;
    std::unique_ptr<kesl::CloudStreamClient> client;
    std::mutex mutex;
    std::condition_variable cond;
    int64_t receivedNs = 0;
    bool ready = false;

    Setup() {
        namespace fs = std::filesystem;
        testsupport::TestPki& pki = testsupport::cloudPki();
        fs::create_directories(root / "data/cert/ca");
        fs::create_directories(root / "data/cert/client");
        fs::copy_file(pki.path("cloud-ca.crt"), root / "data/cert/ca/server-ca-chain.cert.pem");
        fs::copy_file(pki.path("station.crt"), root / "data/cert/client/device.crt");
        fs::copy_file(pki.path("station.key"), root / "data/cert/client/device.key");
        // The configuration below names paths such as /data/cert/client, while the files were
        // copied to that path under root. The prefix has to be in place before the client is built
        // and started.
        zyl::fs::setRootPrefix(root.path());
        if (kesl::ConfigManager::instance().init(root / "config.json") != zyl::ErrorE::Ok) return;
        if (!peer.startServer()) return;
        // The port is known only once the peer has started, so this section is written after
        // startServer() and before the client starts.
        kesl::ConfigManager::instance().setSection(
            "cloud_stream", {{"address", "127.0.0.1"}, {"port", peer.port()}, {"log_dir", "/var/log/kesl"},
                             {"cert_path", "/data/cert/client/device.crt"}, {"key_path", "/data/cert/client/device.key"},
                             {"cert_dir", "/data/cert/client"}});
        devices.infoLoad();
        client = std::make_unique<kesl::CloudStreamClient>();
        client->setServerIpCachePath((root / "SERVER_IP").string());
        client->setRequestHandler([this](kesl::CloudStreamClient&, uint32_t, const nlohmann::json&) {
            // Stamped before taking the mutex, so that waiting for the lock does not count as
            // latency.
            const int64_t now = monotonicNs();
            {
                std::lock_guard<std::mutex> lock(mutex);
                receivedNs = now;
            }
            cond.notify_all();
        });
        if (!client->start(devices)) return;
        // A successful start() does not yet mean a usable connection, so the phase is polled for
        // up to 30 seconds. On a timeout, as on every earlier return, ready stays false and the
        // benchmarks skip themselves.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client->phase() != kesl::CloudStreamClient::ConnectionPhaseE::KeepAliveOnly) {
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ready = true;
    }
    ~Setup() {
        // The handler uses mutex and cond, which are declared after client and therefore destroyed
        // before it, so the client must be stopped before the members go.
        if (client) client->stop();
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void quietLogs() {
    // Fetched first because the level applies to an existing logger.
    logging::getLogger();
    logging::setLevel(logging::LvlE::Warning);
}

}  // namespace

// Time from the stand-in writing a server request to the idle worker's handler taking it.
static void BM_ServerRequestToIdleWorker(benchmark::State& state) {
    quietLogs();
    Setup& s = setup();
    if (!s.ready) {
        state.SkipWithError("stand-in cloud server or client not ready");
        return;
    }
    std::vector<double> samples;
    uint32_t stream = 1;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Zero means "nothing received yet". Clearing it before the command keeps the previous
            // round's stamp from satisfying the wait below.
            s.receivedNs = 0;
        }
        // Let the worker go idle first, as between real requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint32_t id = stream++;
        s.peer.command(R"({"op":"request","stream":)" + std::to_string(id) + R"(,"json":{"cmd":"bench"}})");
        auto sent = s.peer.waitFor("sent", [id](const rapidjson::Document& d) { return d["stream"].IsUint() && d["stream"].GetUint() == id; });
        std::unique_lock<std::mutex> lock(s.mutex);
        // The request may arrive before this wait begins. The predicate then finds the stamp
        // already set and returns at once, so a missed notification does no harm.
        s.cond.wait_for(lock, std::chrono::seconds(10), [&s] { return s.receivedNs != 0; });
        if (!sent || s.receivedNs == 0) {
            state.SkipWithError("request lost");
            return;
        }
        // The difference is meaningful only because both ends are taken as nanoseconds of the same
        // monotonic clock, so "t" must stay on the clock of monotonicNs().
        const int64_t sentNs = std::stoll((*sent)["t"].GetString());
        const double us = static_cast<double>(s.receivedNs - sentNs) / 1000.0;
        samples.push_back(us);
        // Manual time is in seconds, so 250 us is passed as 0.00025. The idle sleep and the
        // command's own cost stay out of the result.
        state.SetIterationTime(us / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        // With 300 samples the index is 300 * 99 / 100 = 297, the 298th smallest value.
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}
// The count is fixed because the library would otherwise choose it from the tiny manual times,
// while each round really takes over 20 ms.
BENCHMARK(BM_ServerRequestToIdleWorker)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// CPU share of the "Cloud-Stream" worker and the connection's service thread while connected and idle.
static void BM_IdleThreadsCpu(benchmark::State& state) {
    quietLogs();
    Setup& s = setup();
    if (!s.ready) {
        state.SkipWithError("stand-in cloud server or client not ready");
        return;
    }
    const std::vector<std::string> names = {"Cloud-Stream", "Cloud-WS"};
    for (auto _ : state) {
        const int64_t cpuBefore = threadCpuNs(names);
        const int64_t wallBefore = monotonicNs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const int64_t cpu = threadCpuNs(names) - cpuBefore;
        const int64_t wall = monotonicNs() - wallBefore;
        // The share is of one core, summed over the matching threads: 5 ms of CPU in 10 s gives
        // 0.05.
        state.counters["cpu_percent"] = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
        state.counters["cpu_ms"] = static_cast<double>(cpu) / 1e6;
    }
}
BENCHMARK(BM_IdleThreadsCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
