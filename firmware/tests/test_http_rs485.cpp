// RS485 channels through the real HTTP server on 127.0.0.1, on socat pseudo-terminals linked
// under the root prefix, with a Modbus RTU meter (libmodbus) on the far end of the line.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "http_token_test.h"
#include "scratch_dir.h"
#include "support/golden_table.h"
#include "support/log_lines.h"
#include "support/modbus_rtu_peer.h"
#include "support/pty_pair.h"
#include "zyl/fs.h"

namespace {

namespace fs = std::filesystem;
using httptest::Reply;
using kesl::EnergymeterGet;
using kesl::EnergymeterManager;
using nlohmann::json;
using testsupport::eventually;
using zyl::driver::board::RS485Manager;

constexpr unsigned kChannel = 2;

class RS485Endpoints : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        m_previousRoot = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(m_root.path());
        fs::create_directories(m_root / "dev");
        ASSERT_TRUE(m_line.start());
        fs::create_symlink(m_line.nearPath(), m_root / "dev/ttyUSB7");
        fs::create_symlink(m_line.nearPath(), m_root / "dev/ttyUSB8");
        testdir::writeFile(m_root / "dev/ttyS1", "");  // not a device
        TokenHttpTest::SetUp();
        kesl::ConfigManager::instance().setSection("rs485", json::object());
        ASSERT_EQ(EnergymeterManager::instance().set({}), zyl::ErrorE::Ok);
    }
    void TearDown() override {
        EnergymeterManager::instance().set({});
        for (unsigned id : RS485Manager::instance().getActiveChannels()) RS485Manager::instance().stopChannel(id);
        if (m_peer) m_peer->stop();
        m_line.stop();
        TokenHttpTest::TearDown();
        zyl::fs::setRootPrefix(m_previousRoot);
    }

    Reply post(const std::string& path, const json& body) { return postText(path, body.dump()); }
    Reply postText(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    testsupport::GoldenClient client() {
        return [this](const std::string& m, const std::string& p, const std::string& b) {
            return m == "GET" ? authGet(p) : postText(p, b);
        };
    }
    json listed(unsigned id) {
        const json list = authGet("/rs485/channels").json();
        for (const json& entry : list["channels"]) {
            if (entry["id"] == id) return entry;
        }
        return nullptr;
    }
    json stored() { return kesl::ConfigManager::instance().getSection("rs485").value("channels", json()); }

    // An Eastron SDM630 at address 1 on the far end of the line, drawing `watts`.
    void startMeterPeer(float watts) {
        m_peer = std::make_unique<testsupport::ModbusRtuPeer>(m_line.farPath(), 1);
        ASSERT_TRUE(m_peer->start());
        m_peer->setInputFloat(0x0000, 230.0f);
        m_peer->setInputFloat(0x0034, watts);
    }
    bool meterReads(float watts) {
        return eventually(
            [watts] {
                const std::vector<EnergymeterGet> list = EnergymeterManager::instance().get();
                return list.size() == 1 && list[0].online() &&
                       list[0].status.measurement.value().totalPower == watts;
            },
            20000);
    }

    testdir::ScratchDir m_root;
    fs::path m_previousRoot;
    testsupport::PtyPair m_line;
    std::unique_ptr<testsupport::ModbusRtuPeer> m_peer;
};

TEST_F(RS485Endpoints, RequestsAreCheckedBeforeAnyChannelChanges) {
    const char* path = "Serial port must be /dev/ttyUSB<N>, /dev/ttyACM<N>, /dev/ttyAMA<N>, /dev/ttyS<N> or "
                       "/dev/serial/by-id/<name>";
    const json badPath = {{"error", path}, {"ok", false}};
    const json notDevice = {{"error", "Serial port is not a character device"}, {"ok", false}};
    const json badId = {{"error", "Invalid channel_id (must be 1-15)"}, {"ok", false}};
    testsupport::runGolden(client(), {
        {"list: dummy entry only", "/rs485/channels", "", 200,
         R"({"channels":[{"baud_rate":0,"char_size":8,"enabled":true,"id":0,"is_dummy":true,)"
         R"j("name":"Dummy (Development)","parity":"none","serial_port":"","stop_bits":1}],"count":1})j",
         nullptr, "GET"},
        {"add: no id", "/rs485/channel/add", "{}", 400, badId.dump()},
        {"add: 16", "/rs485/channel/add", R"({"channel_id":16})", 400, badId.dump()},
        {"add: not a station serial name", "/rs485/channel/add", R"({"channel_id":3,"serial_port":"/etc/passwd"})",
         400, badPath.dump()},
        {"add: a file", "/rs485/channel/add", R"({"channel_id":3,"serial_port":"/dev/ttyS1"})", 400, notDevice.dump()},
        {"add: a climb", "/rs485/channel/add", R"({"channel_id":3,"serial_port":"/dev/../dev/ttyUSB7"})", 400,
         badPath.dump()},
        {"add: not JSON", "/rs485/channel/add", "{", 500, "",
         [](const json& r) { EXPECT_EQ(r["ok"], false); EXPECT_TRUE(r["error"].is_string()); }},
        {"add", "/rs485/channel/add", R"({"channel_id":2,"serial_port":"/dev/ttyUSB7","baud_rate":115200,)"
                                      R"("parity":"even","stop_bits":2})", 200, R"({"ok":true})"},
        {"add: taken", "/rs485/channel/add", R"({"channel_id":2,"serial_port":"/dev/ttyUSB8"})", 400,
         R"({"error":"Channel already exists","ok":false})"},
        {"edit: bad path", "/rs485/channel/edit", R"({"channel_id":2,"serial_port":"/dev/sda"})", 400, badPath.dump()},
        {"edit: baud as text", "/rs485/channel/edit", R"({"channel_id":2,"serial_port":"/dev/ttyUSB8","baud_rate":"x"})",
         500, "", [](const json& r) { EXPECT_EQ(r["ok"], false); }},
        {"edit: unknown", "/rs485/channel/edit", R"({"channel_id":4})", 404, R"({"error":"Channel not found","ok":false})"},
        {"remove: dummy", "/rs485/channel/remove", "{}", 400,
         R"j({"error":"Cannot remove dummy channel (channel 0)","ok":false})j"},
        {"remove: unknown", "/rs485/channel/remove", R"({"channel_id":99})", 404,
         R"({"error":"Channel not found","ok":false})"},
    });
    // Channel 2 still runs as added.
    EXPECT_EQ(listed(kChannel), json::parse(R"({"baud_rate":115200,"char_size":8,"enabled":true,"id":2,"is_dummy":false,)"
                                            R"("name":"Channel 2","parity":"even","serial_port":"/dev/ttyUSB7","stop_bits":2})"));
    EXPECT_EQ(stored(), json::parse(R"([{"baud_rate":115200,"channel_id":2,"char_size":8,"enabled":true,)"
                                    R"("is_dummy":false,"parity":2,"serial_port":"/dev/ttyUSB7","stop_bits":1}])"));
}

// A meter on the channel reads again after an edit and after a failed one, which brings the old
// settings back.
TEST_F(RS485Endpoints, MeterOnTheChannelReadsAgainAfterEdits) {
    startMeterPeer(7000.5f);
    ASSERT_EQ(post("/rs485/channel/add", {{"channel_id", kChannel}, {"serial_port", "/dev/ttyUSB7"}, {"baud_rate", 115200}})
                  .body,
              R"({"ok":true})");
    const Reply added = post("/energymeter/add", {{"manufacturer", "eastron"}, {"model", "sdm630"},
                                                  {"communication", "modbus_rtu_rs485"}, {"rs485_id", 1},
                                                  {"rs485_channel_id", kChannel}, {"usage", "evse_monitor"}});
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(meterReads(7000.5f));

    ASSERT_EQ(post("/rs485/channel/edit", {{"channel_id", kChannel}, {"serial_port", "/dev/ttyUSB8"}, {"baud_rate", 115200}})
                  .body,
              R"({"ok":true})");
    m_peer->setInputFloat(0x0034, 5000.0f);
    EXPECT_TRUE(meterReads(5000.0f));
    EXPECT_EQ(listed(kChannel)["serial_port"], "/dev/ttyUSB8");
    EXPECT_EQ(stored()[0]["serial_port"], "/dev/ttyUSB8");

    // Not plugged in: the start fails, the previous settings run again.
    testsupport::LogLines log;
    const Reply failed = post("/rs485/channel/edit", {{"channel_id", kChannel}, {"serial_port", "/dev/ttyUSB9"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"Failed to re-initialize channel with new config","ok":false})");
    EXPECT_TRUE(log.contains("RS485Manager: Channel 2 runs its previous settings again"));
    EXPECT_EQ(listed(kChannel)["serial_port"], "/dev/ttyUSB8");
    EXPECT_EQ(listed(kChannel)["baud_rate"], 115200);
    EXPECT_EQ(stored()[0]["serial_port"], "/dev/ttyUSB8");
    m_peer->setInputFloat(0x0034, 6000.0f);
    EXPECT_TRUE(meterReads(6000.0f));
}

// The stored array keeps the entries of channels that did not start; such a channel can be
// removed; a failed store answers 500.
TEST_F(RS485Endpoints, StoredChannelsThatDoNotRunAreKept) {
    const json idle = {{"channel_id", 5}, {"serial_port", "/dev/ttyUSB5"}, {"baud_rate", 19200}, {"parity", 0},
                       {"stop_bits", 0}, {"char_size", 8}, {"enabled", true}, {"is_dummy", false}};
    kesl::ConfigManager::instance().setSection("rs485", {{"channels", json::array({idle})}, {"keep", 1}});
    ASSERT_EQ(post("/rs485/channel/add", {{"channel_id", 3}, {"serial_port", "/dev/ttyUSB7"}}).body, R"({"ok":true})");
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0]["channel_id"], 3);
    EXPECT_EQ(stored()[1], idle);
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("rs485")["keep"], 1);

    ASSERT_EQ(post("/rs485/channel/remove", {{"channel_id", 5}}).body, R"({"ok":true})");
    EXPECT_EQ(stored().size(), 1u);

    const fs::path blocker = kesl::ConfigManager::instance().path().string() + ".tmp";
    fs::create_directory(blocker);
    const Reply reply = post("/rs485/channel/remove", {{"channel_id", 3}});
    fs::remove_all(blocker);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"Failed to save RS485 channel config","ok":false})");
}

}  // namespace
