// The card flow end to end on the virtual reader, with a stub OCPP 1.6 service behind the
// protocol registry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kesl/protocol/protocol_proxy_manager.h"
#include "protocol_service_stub.h"
#include "rfid_manager_support.h"
#include "support/log_lines.h"

using namespace rfidtest;
using cptest::AuthorizedByE;
using Lines = std::vector<std::string>;

namespace {

// Answers every authorisation with `answer`; while `gated`, each call waits for release().
class StubOcpp : public prototest::ProtocolServiceStub {
public:
    uint32_t authorizeIdTag(const zyl::String& idTag, IdTokenTypeE type) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        calls.push_back(std::string(idTag.c_str()) + (type == IdTokenTypeE::ISO15693 ? " iso15693" : ""));
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !gated; });
        return answer;
    }

    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_entered >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        gated = false;
        m_changed.notify_all();
    }
    void reset(uint32_t newAnswer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        answer = newAnswer;
        gated = false;
        m_entered = 0;
        calls.clear();
    }
    Lines takeCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Lines out;
        out.swap(calls);
        return out;
    }

    uint32_t answer = 0;
    bool gated = false;
    Lines calls;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
};

StubOcpp& stub() {
    static StubOcpp* s_stub = [] {
        auto* service = new StubOcpp();
        kesl::protocol::ProtocolProxyManager::instance().registerService(
            zyl::UniquePtr<kesl::protocol::IProtocolService>(service));
        return service;
    }();
    return *s_stub;
}

struct OcppCase {
    const char* name;
    bool ocppIgnoresStore;
    const char* scanned;
    uint32_t answer;
    Lines asked;
    Lines websocket;
    Lines vendorCalls;
};

const OcppCase kOcppCases[] = {
    {"Accepted", false, "0499AA55", 0, {"0499AA55"}, {"pending 0499AA55", "accepted 0499AA55 [11] authorized"},
     {"authorize 11 0499AA55 ocpp"}},
    {"AcceptedIso15693", false, "V:E0040150", 0, {"E0040150 iso15693"},
     {"pending E0040150", "accepted E0040150 [11] authorized"}, {"authorize 11 E0040150 ocpp"}},
    {"Rejected", false, "0499AA55", 1, {"0499AA55"}, {"pending 0499AA55", "rejected 0499AA55 server_rejected"}, {}},
    {"NotConnected", false, "0499AA55", 2, {"0499AA55"}, {"pending 0499AA55", "rejected 0499AA55 not_found"}, {}},
    {"NotRunning", false, "0499AA55", 3, {"0499AA55"}, {"pending 0499AA55", "rejected 0499AA55 not_found"}, {}},
    {"StoredCardGrantedLocally", false, "04A1B2C3", 1, {}, {"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized"},
     {"authorize 11 04A1B2C3 rfid"}},
    {"StoredCardAskedWhenStoreIgnored", true, "04A1B2C3", 1, {"04A1B2C3"},
     {"pending 04A1B2C3", "rejected 04A1B2C3 server_rejected"}, {}},
};

class OcppTest : public RFIDManagerTest {
protected:
    void SetUp() override {
        stub().reset(0);
        RFIDManagerTest::SetUp();
        store({"04A1B2C3"});
        websocket.take();
    }
    void TearDown() override {
        stub().release();
        RFIDManagerTest::TearDown();
    }
};

class OcppDecision : public OcppTest, public ::testing::WithParamInterface<OcppCase> {
protected:
    nlohmann::json protocols() const override {
        return {{"ocpp", {{"enabled", true}, {"ignore_offline_rfid_db", GetParam().ocppIgnoresStore}}}};
    }
};

}  // namespace

TEST_P(OcppDecision, FollowsTheCentralSystem) {
    stub().reset(GetParam().answer);
    ASSERT_EQ(scan(READER_A, GetParam().scanned), zyl::ErrorE::Ok);

    EXPECT_EQ(stub().takeCalls(), GetParam().asked);
    EXPECT_EQ(websocket.take(), GetParam().websocket);
    EXPECT_EQ(vendor().takeCalls(), GetParam().vendorCalls);
}

INSTANTIATE_TEST_SUITE_P(Answers, OcppDecision, ::testing::ValuesIn(kOcppCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the central system is asked about a card, a second tap of it (here on the other
// reader) starts no second exchange; another card is decided meanwhile.
TEST_F(OcppTest, RetapDuringExchangeIsIgnored) {
    testsupport::LogLines log;
    stub().reset(2);
    stub().gated = true;
    std::thread first([] { EXPECT_EQ(scan(READER_A, "0499AA55"), zyl::ErrorE::Ok); });
    ASSERT_TRUE(stub().waitEntered(1));

    ASSERT_EQ(scan(READER_B, "0499AA55"), zyl::ErrorE::Ok);
    EXPECT_TRUE(log.contains("RFID OCPP authorize already in flight for UID [****AA55] — ignoring re-tap"));
    ASSERT_EQ(scan(READER_B, "04A1B2C3"), zyl::ErrorE::Ok);

    stub().release();
    first.join();
    EXPECT_EQ(stub().takeCalls(), (Lines{"0499AA55"}));
    EXPECT_EQ(websocket.take(), (Lines{"pending 0499AA55", "pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized",
                                       "rejected 0499AA55 not_found"}));
}

// The card's session was granted by the central system: a new tap ends that session without
// asking the central system again, and leaves no authorisation behind.
TEST_F(OcppTest, TapOfCentrallyGrantedCardEndsItsSession) {
    ASSERT_EQ(scan(READER_A, "0499AA55"), zyl::ErrorE::Ok);
    EXPECT_EQ(stub().takeCalls(), (Lines{"0499AA55"}));
    stub().reset(1);
    ASSERT_EQ(scan(READER_B, "0499AA55"), zyl::ErrorE::Ok);
    EXPECT_EQ(stub().takeCalls(), Lines{});
    EXPECT_EQ(websocket.take(), (Lines{"pending 0499AA55", "accepted 0499AA55 [11] authorized",
                                       "accepted 0499AA55 [11] withdrawn"}));
    EXPECT_EQ(sessionsOf("0499AA55", AuthorizedByE::ocpp), std::vector<uint32_t>{});
}
