#pragma once

// Test helpers of the cloud stream tests: frame building, a procedural byte source and the
// stand-in cloud server (firmware/tests/peers/cloud_server.js) with its certificates.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/cloud/ws_message.h"
#include "zyl/stream.h"

namespace testsupport {

// One frame: the header (CRC filled in) and the payload.
std::vector<uint8_t> cloudFrame(kesl::ws::WSMessageHeader header, const std::string& payload);

// Reads `size` bytes of a fixed pattern: byte i is (i * 31 + i / 65536) & 0xFF.
class PatternSource : public zyl::stream::IStreamBase {
public:
    explicit PatternSource(uint64_t size) : m_size(size) {}
    static uint8_t at(uint64_t i) { return static_cast<uint8_t>(i * 31 + i / 65536); }
    void flush() override {}
    bool seek(uint64_t offset, SeekModeE) override {
        m_position = offset;
        return true;
    }
    uint64_t position() const override { return m_position; }
    uint64_t size() const override { return m_size; }
    bool isOpen() const override { return m_open; }
    void close() override { m_open = false; }
    size_t read(uint8_t* buffer, size_t n) override;

private:
    uint64_t m_size;
    uint64_t m_position = 0;
    bool m_open = true;
};

// The station's side of the link under `root`: the cloud CA chain as
// /data/cert/ca/server-ca-chain.cert.pem and the station's certificate and key as
// /data/cert/client/device.crt and device.key (the paths cloudSection names).
void installCloudCertificates(const std::string& root);

// A "cloud_stream" section for the stand-in server on `port`, with the station's certificate
// files under /data/cert and a one-second reconnect pause.
nlohmann::json cloudSection(int port, const std::string& address = "cloud.test");
// Short countdowns and waits for the tests; no upload countdown unless asked for.
kesl::CloudStreamTiming cloudTiming();

// Lines of the cloud websocket library, captured process-wide once installed.
namespace wirelog {
// Captures from now on; the lines captured before (an earlier test's) are forgotten.
void install();
bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
bool contains(const std::string& text);
// The captured lines that contain `text`.
size_t count(const std::string& text);
void clear();
}  // namespace wirelog

}  // namespace testsupport
