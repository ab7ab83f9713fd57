// The HTTP API on 127.0.0.1 with a token: keep-alive clients on GET /ping and GET /device/status
// (requests per second), and a fixed 100 requests per second run reporting the p99 latency.

#include <httplib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/http/kesl_http_service.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"

namespace {

// Both benchmarks query one HTTP service, which the first caller of station() starts from a
// scratch configuration and which lives until the process exits. Each client takes the port from
// the running service and sends the token written to that configuration. The throughput run sends
// requests back to back from one client per benchmark thread, while the latency run paces a single
// client by the clock.
constexpr const char* kToken = "bench-token-0123456789";

// One service for the whole run, in a scratch folder.
struct Station {
    Station() {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/kesl_bench_http_XXXXXX";
        dir = ::mkdtemp(pattern);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // init() reads it. Port 0 lets the system choose a free port.
        std::ofstream(dir / "config.json")
            << R"({"services":{"http":{"port":0,"ip":"127.0.0.1","token":")" << kToken << R"("}}})";
        logging::getLogger();  // the level applies to an existing logger
        logging::setLevel(logging::LvlE::Warning);
        kesl::ConfigManager::instance().init(dir / "config.json");
        service = std::make_unique<kesl::http::KESLHTTPService>();
        started = service->start(device);
    }
    ~Station() {
        // The service is stopped while its device manager and folder still exist; only then is the
        // folder removed.
        service->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    kesl::DeviceManager device;
    std::unique_ptr<kesl::http::KESLHTTPService> service;
    bool started = false;
};

Station& station() {
    // Initialisation of a local static is thread-safe: with 4 or 8 benchmark threads one builds
    // the station and the others wait.
    static Station s;
    return s;
}

std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", station().service->listenPort());
    c->set_keep_alive(true);
    c->set_bearer_token_auth(kToken);
    return c;
}

void BM_HttpKeepAliveThroughput(benchmark::State& state) {
    if (!station().started) {
        state.SkipWithError("HTTP service did not start");
        return;
    }
    auto c = client();
    int64_t failures = 0;
    int64_t n = 0;
    for (auto _ : state) {
        auto res = c->Get((n++ & 1) ? "/device/status" : "/ping");
        if (!res || res->status != 200) ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    // The counter is averaged over threads: 8 threads with 2 failures each report 2, not 16. The
    // rate below is summed over them instead.
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpKeepAliveThroughput)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_HttpLatencyAt100PerSecond(benchmark::State& state) {
    if (!station().started) {
        state.SkipWithError("HTTP service did not start");
        return;
    }
    auto c = client();
    std::vector<double> latenciesMs;
    int64_t failures = 0;
    for (auto _ : state) {
        latenciesMs.clear();
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_until(next);
            // The schedule advances from the planned time, not from the reply. If the first
            // request takes 25 ms, those due at 10 and 20 ms go out without sleeping and the one
            // due at 30 ms is on time again.
            next += std::chrono::milliseconds(10);
            const auto begin = std::chrono::steady_clock::now();
            auto res = c->Get((i & 1) ? "/device/status" : "/ping");
            const auto end = std::chrono::steady_clock::now();
            if (!res || res->status != 200) ++failures;
            latenciesMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // Multiplying by size - 1 keeps the index in range: for 500 samples, 0.99 * 499 is cut to 494.
    const auto at = [&](double q) { return latenciesMs[static_cast<size_t>(q * (latenciesMs.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latenciesMs.back();
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_HttpLatencyAt100PerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

