// POST /rfid/reader/flash-firmware through the server on 127.0.0.1 with a token: a simulated
// TWN4 on a pty pair linked under the root prefix, the image served by `openssl s_server -WWW`
// with a test CA, a virtual reader beside it that keeps scanning while a flash runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/pty_pair.h"
#include "support/test_pki.h"
#include "support/twn4_peer.h"
#include "tools/x509/sha2.h"
#include "zyl/fs.h"

namespace {

namespace fs = std::filesystem;
using httptest::Reply;
using kesl::rfid::RFIDManager;
using nlohmann::json;
using testsupport::Bytes;
using testsupport::SimTwn4;

constexpr uint32_t kTwn4 = 801;
constexpr uint32_t kVirtual = 802;
constexpr uint32_t kDisabledTwn4 = 803;
const char* const kImage = "rfid/elatec/twn4/firmware-elatec-twn4-v2.0.0.bin";

Bytes pattern(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return image;
}

std::string sha256(const Bytes& data) {
    ocpp::x509::Sha2 sha(ocpp::x509::Sha2::Type::SHA256);
    sha.compute(data.data(), data.size());
    return sha.resultString();
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// `openssl s_server -WWW` serving the files under `root` on a free port of 127.0.0.1.
class WwwServer {
public:
    WwwServer(const fs::path& root, const std::string& cert, const std::string& key) {
        const fs::path log = root / "s_server.log";
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent || ::chdir(root.c_str()) != 0) ::_exit(127);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execlp("openssl", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
                     "-key", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Its ready line names the port it bound.
        eventually([&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            const size_t at = all.find("ACCEPT 127.0.0.1:");
            if (at == std::string::npos || all.find('\n', at) == std::string::npos) return false;
            port = std::stoi(all.substr(at + 17));
            return true;
        });
    }
    ~WwwServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    WwwServer(const WwwServer&) = delete;
    WwwServer& operator=(const WwwServer&) = delete;

    int port = 0;

private:
    pid_t m_pid = -1;
};

// A CA with a server certificate for 127.0.0.1, and an unrelated second CA; once per process.
testsupport::TestPki& pki() {
    static testsupport::TestPki* s_pki = [] {
        auto* p = new testsupport::TestPki();
        p->ca("ca").ca("other").server("server", "IP:127.0.0.1", "ca", "127.0.0.1");
        return p;
    }();
    return *s_pki;
}

class RfidFlashEndpoint : public httptest::TokenHttpTest {
public:
    json extraConfig() const override {
        auto reader = [](uint32_t id, const char* manufacturer, const char* model, bool enable) {
            return json{{"manufacturer", manufacturer}, {"model", model}, {"communication", "serial"},
                        {"enable", enable},             {"internal_id", id}, {"serial", "/dev/ttyACM0"}};
        };
        return {{"rfid",
                 {{"rfid_authorization_enabled", true},
                  {"readers_config",
                   {reader(kVirtual, "virtual", "virtual", true), reader(kTwn4, "elatec", "twn4", true),
                    reader(kDisabledTwn4, "elatec", "twn4", false)}}}}};
    }

    void SetUp() override {
        ASSERT_TRUE(pki().ok()) << "openssl could not make the certificates";
        m_previousRoot = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(m_root.path());
        fs::create_directories(m_tmp);
        fs::create_directories(m_web / "rfid/elatec/twn4");
        ::setenv("TMPDIR", m_tmp.c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", pki().path("ca.crt").c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
        ASSERT_TRUE(m_pty.start());
        fs::create_directories(m_root / "dev");
        // The reader takes the first USB CDC node there is.
        fs::create_symlink(m_pty.nearPath(), m_root / "dev/ttyACM0");
        m_sim.setVersion("1.0.0");
        m_sim.start();
        m_server = std::make_unique<WwwServer>(m_web, pki().path("server.crt"), pki().path("server.key"));
        ASSERT_GT(m_server->port, 0);
        TokenHttpTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_EQ(RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        pinDigest("");
    }
    void TearDown() override {
        // The readers let go of the line before its peer goes.
        RFIDManager::instance().configure(kesl::rfid::RFIDManagerConfig());
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
        m_server.reset();
        m_sim.stop();
        m_pty.stop();
        ::unsetenv("TMPDIR");
        ::unsetenv("CURL_CA_BUNDLE");
        zyl::fs::setRootPrefix(m_previousRoot);
    }

    void pinDigest(const std::string& digest) {
        json source = {{"download_base", "https://127.0.0.1:" + std::to_string(m_server->port) + "/"}};
        if (!digest.empty()) source["sha256"] = {{"2.0.0", digest}};
        json services = kesl::ConfigManager::instance().getSection("services");
        services["rfid_firmware"] = source;
        kesl::ConfigManager::instance().setSection("services", services);
    }
    void serve(const Bytes& image) {
        std::ofstream(m_web / kImage, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                              static_cast<std::streamsize>(image.size()));
    }
    Reply flash(const json& body) {
        return authPost("/rfid/reader/flash-firmware",
                        {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    Reply scan(const char* uid) {
        return authPost("/rfid/simulator/scan", {"-H", "Content-Type: application/json", "--data-binary",
                                                 json{{"uid", uid}, {"reader_internal_id", kVirtual}}.dump()});
    }

    testdir::ScratchDir m_root;
    fs::path m_tmp = m_root / "tmp";
    fs::path m_web = m_root / "web";
    testsupport::PtyPair m_pty;
    SimTwn4 m_sim{m_pty};
    std::unique_ptr<WwwServer> m_server;
    fs::path m_previousRoot;
};

const json kFlashed = {{"success", true}, {"message", "Firmware flash scheduled"}, {"internal_id", kTwn4}};

json failed(const char* step) {
    return {{"success", false}, {"status", "general_error"}, {"error", std::string(step) + " failed"}};
}

TEST_F(RfidFlashEndpoint, APinnedImageIsFlashedWhileTheOtherReadersKeepScanning) {
    const Bytes image = pattern(3000);
    serve(image);
    pinDigest(sha256(image));
    m_sim.holdBlockAt(1024);

    auto request = std::async(std::launch::async, [&] { return flash({{"internal_id", kTwn4}}); });
    ASSERT_TRUE(eventually([&] { return m_sim.blocks().size() >= 5; }));
    // Mid-flash: the virtual reader's card flow runs to its end.
    const Reply scanned = scan("04ABCDEF");
    EXPECT_EQ(scanned.status, 200) << scanned.body;
    EXPECT_EQ(scanned.json()["card_result"], "rejected");
    m_sim.resume();

    const Reply reply = request.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), kFlashed);
    EXPECT_EQ(m_sim.flashed(), image);
    EXPECT_EQ(m_sim.count({0x00, 0x00}), 1u);
    EXPECT_TRUE(fs::is_empty(m_tmp));
}

struct Refused {
    const char* name;
    std::function<void(RfidFlashEndpoint&)> arrange;
    const char* step;
    bool flashed;  // reached the reader's bootloader
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RfidFlashRefused : public RfidFlashEndpoint, public testing::WithParamInterface<Refused> {};

TEST_P(RfidFlashRefused, AnswersTheFailedStepAndLeavesNoFile) {
    const Refused& c = GetParam();
    c.arrange(*this);
    const Reply reply = flash({{"internal_id", kTwn4}});
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json(), failed(c.step));
    EXPECT_EQ(m_sim.count({0x00, 0x01}) != 0, c.flashed);
    EXPECT_TRUE(fs::is_empty(m_tmp));
    // The readers are as they were: the virtual one scans.
    EXPECT_EQ(scan("04ABCDEF").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, RfidFlashRefused,
    testing::Values(
        Refused{"digest_mismatch",
                [](RfidFlashEndpoint& t) {
                    t.serve(pattern(3000));
                    t.pinDigest(sha256(pattern(3001)));
                },
                "download", false},
        Refused{"not_on_the_server", [](RfidFlashEndpoint&) {}, "download", false},
        Refused{"foreign_certificate",
                [](RfidFlashEndpoint& t) {
                    t.serve(pattern(3000));
                    ::setenv("CURL_CA_BUNDLE", pki().path("other.crt").c_str(), 1);
                },
                "download", false},
        Refused{"unpinned_implausible_size", [](RfidFlashEndpoint& t) { t.serve(pattern(100)); },
                "download", false},
        Refused{"block_write_fails",
                [](RfidFlashEndpoint& t) {
                    t.serve(pattern(3000));
                    t.m_sim.failBlockAt(512);
                },
                "flash", true},
        Refused{"wrong_version_after_reset",
                [](RfidFlashEndpoint& t) {
                    t.serve(pattern(3000));
                    t.m_sim.setFlashedVersion("1.9.9");
                },
                "version check", true}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST_F(RfidFlashEndpoint, OnlyAnEnabledTwn4IsFlashed) {
    serve(pattern(3000));
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    const std::string notFound = R"({"status":"resource_not_found","success":false})";
    const Case cases[] = {
        {"{}", 400, R"({"error":"Missing internal_id","status":"invalid_arguments"})"},
        {"[1]", 400, R"({"error":"Missing internal_id","status":"invalid_arguments"})"},
        {R"({"internal_id":"801"})", 400, R"({"status":"invalid_arguments"})"},
        {R"({"internal_id":802})", 404, notFound},
        {R"({"internal_id":803})", 404, notFound},
        {R"({"internal_id":999})", 404, notFound},
        {"not json", 500, R"({"status":"general_error"})"},
    };
    for (const Case& c : cases) {
        const Reply reply = authPost("/rfid/reader/flash-firmware",
                                     {"-H", "Content-Type: application/json", "--data-binary", c.body});
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    EXPECT_EQ(m_sim.count({0x00, 0x01}), 0u);
}

}  // namespace
