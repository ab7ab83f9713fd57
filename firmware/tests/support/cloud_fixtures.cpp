/*
 * Prepares what a cloud stream test starts from (frames, certificate files, settings, timings) and
 * collects the websocket library's log lines. The log part shares one process-wide list under
 * g_mutex: capture() appends to it and wakes waitFor(), which searches the list from its start.
 * Lines stay until clear(), so a wait can be met at once by a line that came before it.
 */
#include "support/cloud_fixtures.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "kesl/cloud/wire_log.h"
#include "support/cloud_peer.h"

namespace testsupport {

std::vector<uint8_t> cloudFrame(kesl::ws::WSMessageHeader header, const std::string& payload) {
    // Set from the payload, whatever the caller put there, and before the header is serialized
    // below.
    header.chunkLength = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out(kesl::ws::HEADER_SIZE + payload.size());
    kesl::ws::util::serializeHeader(header, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kesl::ws::HEADER_SIZE);
    return out;
}

size_t PatternSource::read(uint8_t* buffer, size_t n) {
    // The inner min keeps the subtraction from wrapping after a seek past the end: with size 100,
    // position 120 leaves 0 bytes, and position 90 leaves 10 even if 64 are asked for.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, m_size - std::min(m_position, m_size)));
    for (size_t i = 0; i < count; ++i) buffer[i] = at(m_position + i);
    m_position += count;
    return count;
}

void installCloudCertificates(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path base(root);
    fs::create_directories(base / "data/cert/ca");
    fs::create_directories(base / "data/cert/client");
    // copy_file throws when the target exists, so each root can be filled once.
    fs::copy_file(cloudPki().path("cloud-ca.crt"), base / "data/cert/ca/server-ca-chain.cert.pem");
    fs::copy_file(cloudPki().path("station.crt"), base / "data/cert/client/device.crt");
    fs::copy_file(cloudPki().path("station.key"), base / "data/cert/client/device.key");
}

nlohmann::json cloudSection(int port, const std::string& address) {
    return {{"address", address},
            {"port", port},
            {"log_dir", "/var/log/kesl"},
            {"reconnect_timeout_sec", 1},
            {"cert_chain_path", "/data/cert/ca/server-ca-chain.cert.pem"},
            {"cert_path", "/data/cert/client/device.crt"},
            {"key_path", "/data/cert/client/device.key"},
            {"cert_dir", "/data/cert/client"},
            {"private_key_dir", "/data/cert/client"},
            {"verify_cert", true},
            {"skip_hostname_check", false}};
}

kesl::CloudStreamTiming cloudTiming() {
    kesl::CloudStreamTiming timing;
    timing.keepAliveMs = 300;
    // One hour, far longer than the other countdowns here, so it stays out of the way of a short
    // test.
    timing.updateMs = 3600000;
    timing.incidentMs = 200;
    timing.secondMs = 50;
    timing.exceptionPauseMs = 200;
    timing.responseTimeoutMs = 1500;
    timing.rebootDelayMs = 10;
    return timing;
}

namespace wirelog {
namespace {
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<std::string> g_lines;

void capture(kesl::wire::LogLevel, const char* format, va_list args) {
    // Longer lines are cut to 1023 characters; text beyond that cannot be found by a search.
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.emplace_back(line);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    g_cond.notify_all();
}

// The caller must hold g_mutex; locking here would deadlock, as waitFor() runs this with the mutex
// held.
bool containsLocked(const std::string& text) {
    return std::any_of(g_lines.begin(), g_lines.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}
}  // namespace

void install() {
    clear();
    kesl::wire::setLogger(&capture);
}

bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is tested before the first wait and again at the timeout, so the result says
    // whether the line is there, not whether a wakeup came.
    return g_cond.wait_for(lock, timeout, [&text] { return containsLocked(text); });
}

bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return containsLocked(text);
}

size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<size_t>(std::count_if(g_lines.begin(), g_lines.end(),
                                             [&text](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
}  // namespace wirelog

}  // namespace testsupport
