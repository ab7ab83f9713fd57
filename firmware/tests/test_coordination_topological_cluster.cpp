// Four stations of one topological group, each with its own loopback websocket server,
// connector and coordination service, and its own card store file: the card set of one station
// reaches the others' SQLite stores through signed group broadcasts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/coordination/topological_sync_stores.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/coordination_cluster.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// The process has one database connection; each station's store is its own file, opened for
// the length of one provider or applier call. The real card store's provider and applier are
// reached through the JSON payload operations of a manager that holds them.
class StationStores {
public:
    StationStores() {
        TopologicalSyncStores stores;
        stores.cards = &kesl::rfid::RFIDManager::instance();
        registerTopologicalSyncStores(m_store, stores);
    }

    std::vector<SyncRFIDCard> cards(std::filesystem::path const& file) {
        std::lock_guard<std::mutex> guard(m_lock);
        EXPECT_EQ(dbtest::openAt(file), zyl::ErrorE::Ok);
        TopologicalSyncDataMessage message;
        message.dataType = SyncDataTypeE::RFID_CARDS;
        json payload;
        EXPECT_TRUE(m_store.collectPayload(SyncDataTypeE::RFID_CARDS, payload));
        EXPECT_TRUE(syncPayloadFromJson(payload, message));
        dbtest::closeDatabase();
        return message.rfidCards;
    }
    bool apply(std::filesystem::path const& file, std::vector<SyncRFIDCard> const& cards, bool fullSync) {
        std::lock_guard<std::mutex> guard(m_lock);
        EXPECT_EQ(dbtest::openAt(file), zyl::ErrorE::Ok);
        TopologicalSyncDataMessage message;
        message.dataType = SyncDataTypeE::RFID_CARDS;
        message.rfidCards = cards;
        bool const ok = m_store.applyPayload(SyncDataTypeE::RFID_CARDS, syncPayloadToJson(message), fullSync);
        dbtest::closeDatabase();
        return ok;
    }

private:
    std::mutex m_lock;
    TopologicalGroupSyncManager m_store;
};

SyncRFIDCard card(char const* uid, char const* name) {
    SyncRFIDCard c;
    c.uid = uid;
    c.name = name;
    c.addedAt = 1700000000000;
    return c;
}

// "uid/name" rows of a station's card file, read by the sqlite3 tool.
std::string storeOf(std::filesystem::path const& file) {
    return dbtest::sqliteTool(file, "SELECT uid || '/' || name FROM rfid_cards ORDER BY uid;");
}

}  // namespace

TEST(TopologicalSyncCluster, OneStationsCardSetReachesTheOthersStores) {
    coordtest::CoordinationCluster cluster({4, 1, 2, /*speed*/ 10});
    testdir::ScratchDir dir;
    StationStores stores;
    std::vector<std::filesystem::path> files;
    std::vector<std::unique_ptr<TopologicalGroupSyncManager>> managers;
    for (size_t i = 0; i < cluster.size(); ++i) {
        files.push_back(dir / (cluster[i].id + ".db"));
        auto manager = std::make_unique<TopologicalGroupSyncManager>(cluster.clock());
        manager->setCoordinationService(&cluster[i].service);
        manager->setStationId(cluster[i].id.c_str());
        manager->setTopologicalGroupId(2);
        std::filesystem::path const file = files.back();
        manager->setRFIDCardsProvider([&stores, file] { return stores.cards(file); });
        manager->setRFIDCardsApplier([&stores, file](std::vector<SyncRFIDCard> const& set, bool fullSync) {
            return stores.apply(file, set, fullSync);
        });
        attachTopologicalSyncReceivers(cluster[i].service, *manager);
        managers.push_back(std::move(manager));
    }
    // The receivers go before the managers they call.
    struct Detach {
        coordtest::CoordinationCluster& cluster;
        ~Detach() {
            for (size_t i = 0; i < cluster.size(); ++i) {
                cluster[i].service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_REQUEST, nullptr);
                cluster[i].service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_DATA, nullptr);
            }
        }
    } detach{cluster};
    // S1 holds the set; S2 a card the set no longer has; S3 a card of the set under another
    // name; S4 nothing.
    ASSERT_TRUE(stores.apply(files[0], {card("04AA", "Ann"), card("04BB", "Bob")}, true));
    ASSERT_TRUE(stores.apply(files[1], {card("04CC", "Gone")}, true));
    ASSERT_TRUE(stores.apply(files[2], {card("04BB", "Bobby")}, true));
    ASSERT_TRUE(stores.apply(files[3], {}, true));

    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    managers[0]->broadcastData(SyncDataTypeE::RFID_CARDS);
    json const sent = managers[0]->getStatus()["sync_status"][0];
    ASSERT_EQ(sent["data_type"], "rfid_cards");
    uint64_t const version = sent["last_sync_version"].get<uint64_t>();
    ASSERT_GT(version, 0u);
    auto applied = [&](size_t i) {
        json const entry = managers[i]->getStatus()["sync_status"][0];
        return entry["last_sync_version"] == version && entry["last_error"] == "";
    };
    ASSERT_TRUE(cluster.waitFor([&] { return applied(1) && applied(2) && applied(3); }))
        << managers[1]->getStatus().dump() << managers[2]->getStatus().dump() << managers[3]->getStatus().dump();
    cluster.stop();

    for (size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_EQ(storeOf(files[i]), "04AA/Ann\n04BB/Bob") << cluster[i].id;
        if (i > 0) {
            EXPECT_EQ(managers[i]->getStatus()["sync_status"][0]["last_sync_source_station"], "S1");
        }
    }
}
