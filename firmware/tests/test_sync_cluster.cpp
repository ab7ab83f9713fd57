// Media files pushed from one station to the three others of its group, each stack with its
// own loopback websocket server and connector: byte-identical copies under the announced
// checksum, and a copy changed on its way refused while the others go through.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kesl/coordination/sync_session_holder.h"
#include "kesl/coordination/sync_session_manager.h"
#include "scratch_dir.h"
#include "support/coordination_cluster.h"

using namespace kesl::coordination;
namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 253) & 0xFF);
    return s;
}

// A sync session manager per station, attached to its service; taken off every station
// before the managers go.
struct SyncStations {
    explicit SyncStations(coordtest::CoordinationCluster& cluster) : cluster(cluster) {
        for (size_t i = 0; i < cluster.size(); ++i) {
            auto manager = std::make_unique<SyncSessionManager>(cluster.clock());
            manager->setStationId(cluster[i].id.c_str());
            manager->setTopologicalGroupId(2);
            manager->setCoordinationService(&cluster[i].service);
            manager->setMediaDirectory(media(i).string().c_str());
            fs::create_directories(media(i));
            registerSyncMessageHandlers(cluster[i].service);
            cluster[i].service.setSyncSessionManager(manager.get());
            managers.push_back(std::move(manager));
        }
    }
    ~SyncStations() {
        cluster.stop();
        for (size_t i = 0; i < cluster.size(); ++i) {
            cluster.kill(i);
            cluster[i].service.setSyncSessionManager(nullptr);
        }
    }
    fs::path media(size_t i) const { return dir.path() / cluster[i].id; }

    coordtest::CoordinationCluster& cluster;
    testdir::ScratchDir dir;
    std::vector<std::unique_ptr<SyncSessionManager>> managers;
};

}  // namespace

TEST(SyncCluster, MediaFilesReachTheGroupAndATamperedCopyIsRefused) {
    coordtest::CoordinationCluster cluster({4, 1, 2, /*speed*/ 1});
    SyncStations sync(cluster);
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());

    const std::string clip = pattern(65536, 11);
    const std::string poster = pattern(1000, 5);
    testdir::writeFile(sync.media(0) / "clip.mp4", clip);
    testdir::writeFile(sync.media(0) / "poster.png", poster);
    testdir::writeFile(sync.media(3) / "clip.mp4", "S4's own clip");
    // The provider runs in every session before the files go out; in the session with the
    // last station it changes one byte of the clip after its checksum was taken.
    std::atomic<int> sessions{0};
    sync.managers[0]->setConfigDataProvider([&](SyncDataTypeE) {
        if (++sessions == 3) {
            std::string changed = clip;
            changed[4000] ^= 0x40;
            testdir::writeFile(sync.media(0) / "clip.mp4", changed);
        }
        return zyl::String();
    });

    const SyncBroadcastResult result =
        sync.managers[0]->broadcastToGroup({SyncDataTypeE::TIMERS}, true, 60000);
    ASSERT_EQ(result.stationResults.size(), 3u);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.stationsSynced, 2u);
    EXPECT_EQ(result.stationsFailed, 1u);
    for (size_t i = 1; i <= 2; ++i) {
        EXPECT_TRUE(result.stationResults[i - 1].success)
            << cluster[i].id << ": " << result.stationResults[i - 1].error.c_str();
        EXPECT_TRUE(testdir::readFile(sync.media(i) / "clip.mp4") == clip) << cluster[i].id;
        EXPECT_TRUE(testdir::readFile(sync.media(i) / "poster.png") == poster) << cluster[i].id;
    }
    EXPECT_EQ(result.stationResults[2].error, zyl::String("Files failed on the target: clip.mp4"));
    EXPECT_EQ(testdir::readFile(sync.media(3) / "clip.mp4"), "S4's own clip")
        << "the refused copy replaced nothing";
    EXPECT_TRUE(testdir::readFile(sync.media(3) / "poster.png") == poster);
}
