// The several-station fixture itself: four stacks find each other over their own loopback
// servers and connectors, and a station taken off the network leaves the others' tables.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/coordination_cluster.h"

TEST(CoordinationCluster, FourStationsConnectAndForgetOneThatLeaves) {
    coordtest::CoordinationCluster cluster({4, 1, 2, /*speed*/ 10});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected()) << "every station lists the three others";
    for (size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_EQ(cluster[i].service.getConnectedStationsVector().size(), 3u) << cluster[i].id;
    }
    cluster.kill(1);
    ASSERT_TRUE(cluster.waitFor([&] {
        return !cluster[0].sees("S2") && !cluster[2].sees("S2") && !cluster[3].sees("S2");
    })) << "S2 stays listed after falling silent";
    EXPECT_TRUE(cluster[0].sees("S3") && cluster[3].sees("S1"));
}

// The installer pins S2 on S1 first: S1 dials S2 and announces itself, and S2, not trusting S1
// yet, refuses it. Once S2 trusts S1 too, a later announce of S1 on that link is taken, and the
// two see each other, without a new connection.
TEST(CoordinationCluster, ALinkWhoseFirstAnnounceWasRefusedComesUpOnceBothTrust) {
    std::atomic<bool> refused{false};  // outlives the cluster's server threads
    coordtest::CoordinationCluster cluster({2, 1, 2, /*speed*/ 10});
    coordtest::ClusterStation& s2 = cluster[1];
    s2.service.loadTrustedPeers(nlohmann::json::array());
    s2.server.service.setCoordinationMessageHandler([&](nlohmann::json const& message,
                                                         zyl::String const& address) {
        const bool accepted = s2.service.handleMessage(message, address);
        if (!accepted && message.value("type", std::string()) == "STATION_ANNOUNCE" &&
            message.value("station_id", std::string()) == "S1") {
            refused = true;
        }
        return accepted;
    });
    cluster.start();
    ASSERT_TRUE(cluster.waitFor([&] { return refused.load(); })) << "S1's announce did not reach S2";
    s2.service.loadTrustedPeers(nlohmann::json::array({cluster[0].trustEntry()}));
    ASSERT_TRUE(cluster.waitConnected()) << "the link stays silent after S2 trusts S1";
    EXPECT_TRUE(cluster[0].connector.isOpen(s2.address().c_str()));
}
