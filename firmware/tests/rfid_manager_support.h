/*
 * Builds the whole path of a card scan around process-wide managers. SetUp() writes the
 * configuration, opens the database, registers the charge points and only then initializes the
 * RFID manager. A test stores cards with store(), feeds a uid through scan(), and reads the
 * outcome from the websocket lines, the vendor's calls or sessionsOf(). Because the managers
 * survive each test, TearDown() takes the charge points out again and closes the database.
 */
#pragma once

// Test helpers for the RFID manager: the process-wide manager with two virtual readers, a fresh
// card store in a temporary folder, two charge points on the process-wide charge-point manager
// (a vehicle waits at the first), and the RFID events as local websocket clients see them.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/event/rfid_events.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/ws/websocket_port.h"

namespace rfidtest {

using kesl::cp::InternalId;
using kesl::rfid::RFIDManager;

constexpr uint32_t READER_A = 501;
constexpr uint32_t READER_B = 502;
constexpr uint32_t CP_WITH_VEHICLE = 11;
constexpr uint32_t CP_WITHOUT_VEHICLE = 12;

// Records what reaches local websocket clients, one line per event:
// "pending <uid>", "accepted <uid> [<cp>,...] <action>", "rejected <uid> <reason>".
class FakeWebsocket : public kesl::ws::WebsocketPort {
public:
    // Installing in the constructor puts the fake in the slot before SetUp() runs, as it is a
    // fixture member.
    FakeWebsocket() { kesl::ws::websocketSlot().install(this); }
    ~FakeWebsocket() override { kesl::ws::websocketSlot().uninstall(this); }

    bool emit(const zyl::event::SerializableEventBase& event) override {
        const nlohmann::json json = event.serialize();
        const std::string kind = json.value("event", std::string());
        // Cuts the 10-character prefix, so "rfid_card_pending" becomes "pending". The event name
        // must have at least 10 characters, since substr() throws when the start lies past the
        // end.
        std::string line = kind.substr(std::string("rfid_card_").size()) + " " + json.value("uid", std::string());
        if (kind == "rfid_card_accepted") {
            line += " [";
            for (const auto& id : json["cp_internal_ids"]) {
                // The last character tells whether an id came before: for 11 and 12 the line grows
                // from "[" to "[11" to "[11,12", and an empty list gives "[]".
                line += (line.back() == '[' ? "" : ",") + std::to_string(id.get<uint32_t>());
            }
            line += "]";
            if (json.contains("action")) line += " " + json.value("action", std::string());
        } else if (kind == "rfid_card_rejected") {
            line += " " + json.value("reason", std::string());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        return true;
    }
    bool subscribe(zyl::event::channel::EventReceiver&, zyl::event::EventFilter) override { return false; }
    void requestStatusPush() override {}

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        // Swapping empties the record, so each call returns just the lines since the one before.
        out.swap(m_lines);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The vendor of the test charge points; registered once with the process-wide manager.
inline cptest::FakeVendor& vendor() {
    // The initializer runs on the first call only, and the object is never deleted, so references
    // to it hold until the process ends.
    static cptest::FakeVendor* s_vendor = [] {
        auto* v = new cptest::FakeVendor({CP_WITH_VEHICLE, CP_WITHOUT_VEHICLE});
        kesl::cp::GeneralCPManager::instance().registerVendorManager(v);
        return v;
    }();
    return *s_vendor;
}

inline nlohmann::json virtualReader(uint32_t id) {
    return {{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "virtual"},
            {"enable", 1},              {"internal_id", id}};
}

// An aggregate with defaults: {"uid"} alone means an active card that has not expired.
struct StoredCard {
    const char* uid;
    bool active = true;
    bool expired = false;
};

class RFIDManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cptest::configFile();
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        config.setSection("protocols", protocols());
        config.setSection("rfid", {{"rfid_authorization_enabled", true},
                                   {"readers_config", {virtualReader(READER_A), virtualReader(READER_B)}}});
        // A failed ASSERT here ends SetUp() and skips the test body, but TearDown() still runs.
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);

        kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
        // Drops calls left from an earlier test; the first use also registers the vendor, ahead of
        // the registerCP() calls below.
        vendor().takeCalls();
        for (uint32_t id : {CP_WITH_VEHICLE, CP_WITHOUT_VEHICLE}) {
            ASSERT_EQ(cps.registerCP(InternalId(id), cptest::CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
        }
        cps.handleCPEvent(cptest::event(cptest::CPEventE::VehicleConnected, InternalId(CP_WITH_VEHICLE)));

        ASSERT_EQ(manager().initialize(), zyl::ErrorE::Ok);
        ASSERT_TRUE(manager().eventSource().subscribe(m_events));
        // Clears what the setup itself caused, so a test sees only the effects of its own scans.
        vendor().takeCalls();
        websocket.take();
    }

    void TearDown() override {
        for (uint32_t id : {CP_WITH_VEHICLE, CP_WITHOUT_VEHICLE}) {
            kesl::cp::GeneralCPManager::instance().unregisterCP(InternalId(id));
        }
        dbtest::closeDatabase();
    }

    // SetUp() calls this through the virtual table, so a derived fixture can supply its own
    // "protocols" section before the manager initializes.
    virtual nlohmann::json protocols() const { return nlohmann::json::object(); }

    static RFIDManager& manager() { return RFIDManager::instance(); }

    void store(const StoredCard& card) {
        kesl::rfid::RFIDCardData data;
        data.uid.set(zyl::String(card.uid));
        data.active.set(card.active);
        if (card.expired) {
            data.expires.set(true);
            // Lies 60000 below the current timestamp, so the expiry has already passed when the
            // card is stored.
            data.expire_at.set(zyl::time::getUTCTimestamp().value() - 60000);
        }
        InternalId id;
        // The manager's mutex is held across _cardAdd().
        zyl::LockGuard<zyl::Mutex> lock(manager().mutex());
        ASSERT_EQ(manager()._cardAdd(data, id), zyl::ErrorE::Ok);
    }

    static zyl::ErrorE scan(uint32_t reader, const char* uid) {
        return manager().simulateScan(InternalId(reader), zyl::String(uid));
    }

    // Ids of the charge points that hold a session of `uid` granted by `source`.
    static std::vector<uint32_t> sessionsOf(const char* uid, cptest::AuthorizedByE source) {
        std::vector<uint32_t> out;
        for (InternalId id : kesl::cp::GeneralCPManager::instance().getCPsWithToken(zyl::String(uid), source)) {
            out.push_back(id.value());
        }
        return out;
    }

    // Declared first and so destroyed last: the folder goes after the other members, and after
    // TearDown() has closed the database inside it.
    testdir::ScratchDir m_dir;
    cptest::FakeDevice device;
    FakeWebsocket websocket;
    zyl::event::channel::EventReceiver m_events;
};

}  // namespace rfidtest
