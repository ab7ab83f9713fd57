// The TWN4 firmware update against a simulated TWN4 on a pty pair and a local HTTPS download
// server (certificates made with the openssl tool).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/board/uart.h"
#include "drivers/rfid/serial/elatec_firmware_updater.h"
#include "drivers/rfid/serial/twn4_protocol.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "support/test_pki.h"
#include "support/pty_pair.h"
#include "support/twn4_peer.h"
#include "zyl/fs.h"

namespace board = zyl::driver::board;
namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::LogLines;
using testsupport::PtyPair;
using testsupport::SimTwn4;
using zyl::driver::rfid::ElatecFirmwareUpdater;
using zyl::driver::rfid::TWN4Protocol;

namespace {

// The server answers under this path only, so it has to match the one the updater builds for
// version 2.0.0.
const char* const kImagePath = "/rfid/elatec/twn4/firmware-elatec-twn4-v2.0.0.bin";

// With i * 7 alone the bytes would repeat every 256, making all flash blocks equal. Adding i / 256
// shifts each block: byte 0 is 0, while byte 256 is 1793 cut to 8 bits, which is 1. Swapped or
// repeated blocks therefore show up when the flashed image is compared.
Bytes pattern(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return image;
}

// A CA, a server certificate for 127.0.0.1 signed by it, and an unrelated second CA.
class Certificates {
public:
    Certificates() {
        pki.ca("ca").ca("other").server("server", "IP:127.0.0.1", "ca", "127.0.0.1");
        ok = pki.ok();
    }
    std::string path(const char* name) const { return pki.path(name); }

    testsupport::TestPki pki;
    // A constructor cannot use the ASSERT macros, so the outcome is kept here and checked in
    // SetUp.
    bool ok = false;
};

// The firmware download server.
class DownloadServer {
public:
    // Binds to a free port before the thread starts, so port is final once the constructor
    // returns. It is negative if binding failed, which SetUp checks.
    explicit DownloadServer(const Certificates& certs)
        : m_server(certs.path("server.crt").c_str(), certs.path("server.key").c_str()) {
        m_server.Get(kImagePath, [this](const httplib::Request&, httplib::Response& response) {
            ++requests;
            // The handler runs on a server thread while the test may call serve(), so status and
            // body are read under one lock and always belong together.
            std::lock_guard<std::mutex> lock(m_mutex);
            response.status = m_status;
            if (m_status == 200) response.set_content(m_body, "application/octet-stream");
        });
        port = m_server.bind_to_any_port("127.0.0.1");
        // Bound and listening already: connections wait in the backlog until the loop runs.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~DownloadServer() { stop(); }

    // Until this is called the server answers 404.
    void serve(int status, const Bytes& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_body.assign(body.begin(), body.end());
    }
    // May be called twice: the server_gone case stops the server early and the destructor stops it
    // again, when joinable() is already false. The join is required, since destroying a
    // std::thread that is still joinable ends the process.
    void stop() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    // The scheme can be replaced so that a test can offer a plain http address; the server itself
    // speaks only TLS.
    std::string base(const char* scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }

    int port = -1;
    // Atomic because the handler counts on a server thread and the test reads from its own.
    std::atomic<int> requests{0};

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_status = 404;
    std::string m_body;
};

class FirmwareUpdate : public testing::Test {
protected:
    // Making keys and certificates is slow, so one set serves a whole suite. The suites derived
    // from this fixture run the pair again for themselves, which is why the pointer is cleared
    // after the delete.
    static void SetUpTestSuite() { s_certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete s_certs;
        s_certs = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(s_certs->ok) << "openssl could not make the certificates";
        m_previousRoot = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(root.path());
        // Temporary files of the updater are steered into this directory through TMPDIR, so
        // tmpIsEmpty() can tell whether a download was cleaned up. CURL_CA_BUNDLE makes curl
        // accept the test CA, and no_proxy keeps a configured proxy away from the loopback
        // address.
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", s_certs->path("ca.crt").c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
        server = std::make_unique<DownloadServer>(*s_certs);
        ASSERT_GT(server->port, 0);
        ASSERT_TRUE(pty.start());
        board::UARTConfig config;
        config.baudRate = 9600;
        fs::create_directories(root / "dev");
        fs::create_symlink(pty.nearPath(), root / "dev/ttyUSB0");  // configured paths open under the prefix
        ASSERT_TRUE(uart.open("/dev/ttyUSB0", board::UART::kOpenMode, config));
        sim.setVersion("1.0.0");
        sim.start();
    }
    void TearDown() override {
        server.reset();
        sim.stop();
        uart.close();
        pty.stop();
        ::unsetenv("TMPDIR");
        ::unsetenv("CURL_CA_BUNDLE");
        zyl::fs::setRootPrefix(m_previousRoot);
    }

    // Putting an image at this path makes checkAndUpdate use it in place of a download.
    void putLocalImage(const Bytes& image) {
        const fs::path path = ElatecFirmwareUpdater::localImagePath("2.0.0");
        fs::create_directories(path.parent_path());
        testdir::writeFile(path, std::string(image.begin(), image.end()));
    }
    // Each recorded block is a pair of address and length; only the addresses are taken, in the
    // order of writing.
    std::vector<uint32_t> blockAddresses() const {
        std::vector<uint32_t> out;
        for (const auto& block : sim.blocks()) out.push_back(block.first);
        return out;
    }
    bool tmpIsEmpty() const { return fs::is_empty(tmp); }

    static Certificates* s_certs;
    LogLines log;
    testdir::ScratchDir root;
    // Initialised from root, so it must be declared after it.
    fs::path tmp = root / "tmp";
    std::unique_ptr<DownloadServer> server;
    PtyPair pty;
    board::UART uart;
    TWN4Protocol protocol{uart};
    SimTwn4 sim{pty};

private:
    fs::path m_previousRoot;
};

Certificates* FirmwareUpdate::s_certs = nullptr;

}  // namespace

TEST_F(FirmwareUpdate, ADownloadedImageIsFlashedAndTheNewVersionChecked) {
    const Bytes image = pattern(3000);
    server->serve(200, image);
    ElatecFirmwareUpdater updater(protocol, server->base().c_str());
    updater.checkAndUpdate("");

    EXPECT_EQ(server->requests.load(), 1);
    EXPECT_EQ(sim.flashed(), image);
    // 3000 bytes make 11 full blocks, 2816 bytes, and a last one of 184.
    EXPECT_EQ(blockAddresses().size(), 12u);
    EXPECT_EQ(sim.count({0x00, 0x00}), 1u);
    EXPECT_TRUE(log.contains("RFID FW: downloaded 3000 bytes"));
    EXPECT_TRUE(log.contains("RFID FW: update successful — now running 2.0.0"));
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(FirmwareUpdate, ALocalImageIsUsedWithoutADownload) {
    const Bytes image = pattern(2048);
    putLocalImage(image);
    // The server offers an image of another size, so using it by mistake would show in the flashed
    // bytes as well as in the request count.
    server->serve(200, pattern(4096));
    // The reader comes back with a version other than the target. This is only logged; the update
    // is neither repeated nor undone.
    sim.setFlashedVersion("1.9.9");
    ElatecFirmwareUpdater updater(protocol, server->base().c_str());
    updater.checkAndUpdate("1.0.0");

    EXPECT_EQ(server->requests.load(), 0);
    EXPECT_EQ(sim.flashed(), image);
    EXPECT_TRUE(log.contains("RFID FW: version after update is 1.9.9 (expected 2.0.0)"));
}

TEST_F(FirmwareUpdate, AReaderAtTheTargetVersionIsLeftAlone) {
    server->serve(200, pattern(2048));
    ElatecFirmwareUpdater updater(protocol, server->base().c_str());
    updater.checkAndUpdate("2.0.0");
    EXPECT_TRUE(log.contains("RFID FW: reader already at target version 2.0.0"));
    EXPECT_EQ(server->requests.load(), 0);
    // The decision rests on the version passed in, so not even a version query reaches the reader.
    EXPECT_TRUE(sim.commands().empty());
}

// One way for a download to fail. arrange runs after the server has been given a plausible image
// of 4096 bytes, so a case changes only the thing that should go wrong.
struct FailedDownload {
    const char* name;
    std::function<void(DownloadServer&)> arrange;
    const char* scheme;
    const char* error;
};

void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }

class FirmwareDownloadFails : public FirmwareUpdate, public testing::WithParamInterface<FailedDownload> {};

TEST_P(FirmwareDownloadFails, AndNothingIsFlashed) {
    const FailedDownload& c = GetParam();
    server->serve(200, pattern(4096));
    c.arrange(*server);
    ElatecFirmwareUpdater updater(protocol, server->base(c.scheme).c_str());
    updater.checkAndUpdate("");

    EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
    EXPECT_TRUE(log.contains("RFID FW: firmware download failed, aborting update"));
    // The image is fetched and checked before the reader is touched: with no bootloader entry
    // sent, a failed download leaves it running its present firmware.
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_TRUE(tmpIsEmpty());
}

// The numbers are curl's exit codes: 22 for an HTTP error status, 60 for a certificate that cannot
// be verified, 7 for a refused connection and 63 for a file over the size limit. The 100-byte
// image downloads without error and is refused by the updater's own size check.
INSTANTIATE_TEST_SUITE_P(
    Downloads, FirmwareDownloadFails,
    testing::Values(
        FailedDownload{"not_found", [](DownloadServer& s) { s.serve(404, {}); }, "https",
                       "RFID FW: curl download failed (exit 22)"},
        FailedDownload{"untrusted_certificate",
                       [](DownloadServer&) {
                           // Points curl at the CA that did not sign the server certificate. The
                           // files share a directory, so the path is derived from the current
                           // setting, and the next SetUp sets the variable afresh.
                           const std::string other = fs::path(::getenv("CURL_CA_BUNDLE")).parent_path() / "other.crt";
                           ::setenv("CURL_CA_BUNDLE", other.c_str(), 1);
                       },
                       "https", "RFID FW: curl download failed (exit 60)"},
        FailedDownload{"server_gone", [](DownloadServer& s) { s.stop(); }, "https",
                       "RFID FW: curl download failed (exit 7)"},
        FailedDownload{"implausibly_small", [](DownloadServer& s) { s.serve(200, pattern(100)); }, "https",
                       "RFID FW: downloaded image has an implausible size of 100 bytes"},
        FailedDownload{"implausibly_large",
                       [](DownloadServer& s) { s.serve(200, pattern(ElatecFirmwareUpdater::kMaxImageSize + 1)); },
                       "https", "RFID FW: curl download failed (exit 63)"},
        FailedDownload{"plain_http", [](DownloadServer&) {}, "http", "RFID FW: download address is not https"}),
    [](const testing::TestParamInfo<FailedDownload>& info) { return std::string(info.param.name); });

// Expected split of an image: the start address of each block, the length of the last one and the
// progress lines in order.
struct BlockCase {
    size_t size;
    std::vector<uint32_t> addresses;
    size_t lastLength;
    std::vector<std::string> progress;
};

class FirmwareBlocks : public FirmwareUpdate, public testing::WithParamInterface<BlockCase> {};

TEST_P(FirmwareBlocks, AreWrittenIn256ByteSteps) {
    const BlockCase& c = GetParam();
    const Bytes image = pattern(c.size);
    ElatecFirmwareUpdater updater(protocol);
    // Calls the flashing step directly, so neither the version check nor the search for an image
    // takes part.
    ASSERT_TRUE(updater.flashFirmware(image));
    EXPECT_EQ(blockAddresses(), c.addresses);
    EXPECT_EQ(sim.blocks().back().second, c.lastLength);
    EXPECT_EQ(sim.flashed(), image);
    std::vector<std::string> progress;
    for (const std::string& line : log.matching("RFID FW: flashed ")) progress.push_back(line);
    EXPECT_EQ(progress, c.progress);
}

// Addresses of consecutive blocks: steps(3) gives 0, 256 and 512.
std::vector<uint32_t> steps(uint32_t count) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(i * 256);
    return out;
}

// 1000 bytes leave 1000 - 768 = 232 for the fourth block. 2560 is exactly ten blocks, so the last
// is full and no empty one follows. Progress is logged at the tenth block and at the end: 2600
// bytes give two lines, while with ten blocks both moments coincide and only one line appears.
INSTANTIATE_TEST_SUITE_P(Images, FirmwareBlocks,
                         testing::Values(BlockCase{1000, {0, 256, 512, 768}, 232, {"RFID FW: flashed 4/4 blocks"}},
                                         BlockCase{2560, steps(10), 256, {"RFID FW: flashed 10/10 blocks"}},
                                         BlockCase{2600, steps(11), 40,
                                                   {"RFID FW: flashed 10/11 blocks", "RFID FW: flashed 11/11 blocks"}}));

TEST_F(FirmwareUpdate, AFailedBlockStopsTheUpdateBeforeTheReset) {
    putLocalImage(pattern(3072));
    // The image has 12 blocks and the third one is refused.
    sim.failBlockAt(512);
    ElatecFirmwareUpdater updater(protocol, server->base().c_str());
    updater.checkAndUpdate("");

    // The refused block is recorded too, so 512 is in the list; it is not tried again, and nothing
    // is written after it.
    EXPECT_EQ(blockAddresses(), (std::vector<uint32_t>{0, 256, 512}));
    EXPECT_TRUE(log.contains("RFID FW: block write failed at offset 512"));
    EXPECT_TRUE(log.contains("RFID FW: flashing failed — reader may be in broken state"));
    // The reset belongs to a completely written image only, so it must not be sent here.
    EXPECT_EQ(sim.count({0x00, 0x00}), 0u);
}
