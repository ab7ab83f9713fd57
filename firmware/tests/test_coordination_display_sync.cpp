// Display state sync: the status document, the age window and updates kept per sender.
#include <gtest/gtest.h>

#include <atomic>

#include "kesl/coordination/display_sync_manager.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {
constexpr int64_t kNow = 1767000000000;

DisplayStateUpdateMessage update(char const* station, int64_t timestamp, char const* screen) {
    DisplayStateUpdateMessage m;
    m.stationId = station;
    m.timestamp = static_cast<uint64_t>(timestamp);
    m.displayState.screenId = screen;
    m.displayState.contentType = "image";
    return m;
}
}  // namespace

TEST(DisplaySync, FreshStatus) {
    DisplaySyncManager manager([] { return kNow; });
    const json status = manager.getStatus();
    EXPECT_EQ(status, json::parse(R"({"topological_group_id":0,"sync_enabled":true,"station_id":"","last_sync_timestamp":0,
        "known_station_count":0,"known_stations":[],
        "local_display_state":{"screen_id":"","content_type":"","content_data":"","duration_ms":0}})"));
    manager.setSyncEnabled(false);
    EXPECT_FALSE(manager.isSyncEnabled());
}

TEST(DisplaySync, KnownStationsByAgeAndSender) {
    std::atomic<int64_t> clock{kNow};
    DisplaySyncManager manager([&] { return clock.load(); });
    manager.setIdentity("ME", 4);
    manager.onDisplayStateUpdate(update("B", kNow - 59999, "old"));
    manager.onDisplayStateUpdate(update("B", kNow - 1000, "new"));  // replaces B's
    manager.onDisplayStateUpdate(update("C", kNow - 60000, "x"));
    manager.onDisplayStateUpdate(update("D", kNow + 1, "future"));
    manager.onDisplayStateUpdate(update("A", kNow - 59999, "edge"));
    const json status = manager.getStatus();
    EXPECT_EQ(status["known_station_count"], 2);
    ASSERT_EQ(status["known_stations"].size(), 2u);
    EXPECT_EQ(status["known_stations"][0]["station_id"], "A");
    EXPECT_EQ(status["known_stations"][1]["screen_id"], "new");
    EXPECT_EQ(status["known_stations"][1]["last_update_timestamp"], kNow - 1000);
    EXPECT_EQ(status["last_sync_timestamp"], kNow);

    const DisplayStateUpdateMessage out = manager.createBroadcastMessage();
    EXPECT_EQ(out.stationId, zyl::String("ME"));
    EXPECT_EQ(out.topologicalGroupId, 4u);
    EXPECT_EQ(out.energyGroupId, 0u);
    EXPECT_EQ(out.timestamp, static_cast<uint64_t>(kNow));
    EXPECT_TRUE(out.nonce.empty() && out.signature.empty());
    EXPECT_EQ(out.type, MessageTypeE::DISPLAY_STATE_UPDATE);
}
