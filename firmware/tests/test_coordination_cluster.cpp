// The several-station fixture itself: four stacks find each other over their own loopback
// servers and connectors, and a station taken off the network leaves the others' tables.
#include <gtest/gtest.h>

#include "support/coordination_cluster.h"

TEST(CoordinationCluster, FourStationsConnectAndForgetOneThatLeaves) {
    coordtest::CoordinationCluster cluster({4, 1, 2, /*speed*/ 10});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected()) << "every station lists the three others";
    for (size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_EQ(cluster[i].service.getConnectedStationsVector().size(), 3u) << cluster[i].id;
    }
    cluster.kill(1);
    ASSERT_TRUE(peertest::waitUntil([&] {
        return !cluster[0].sees("S2") && !cluster[2].sees("S2") && !cluster[3].sees("S2");
    })) << "S2 stays listed after falling silent";
    EXPECT_TRUE(cluster[0].sees("S3") && cluster[3].sees("S1"));
}
