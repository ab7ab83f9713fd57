// The virtual reader: online once configured, it reports the texts fed to it.

#include <gtest/gtest.h>

#include "drivers/rfid/virtual_rfid_reader.h"
#include "support/log_lines.h"
#include "support/reader_events.h"

using testsupport::LogLines;
using testsupport::ReaderEvents;
using zyl::driver::rfid::RFIDConnectionStateE;
using zyl::driver::rfid::VirtualRFIDReader;

// The listener is attached before the first scan, so the refused one would show up in cards() if
// it were passed on.
TEST(VirtualReader, ScansAreReportedOnlyWhileOnline) {
    LogLines log;
    VirtualRFIDReader reader;
    ReaderEvents events;
    events.attach(reader);

    EXPECT_FALSE(reader.simulateScan("04A23B1C"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[VirtualRFID] Scan ignored — reader is offline"));

    EXPECT_EQ(reader.configureHardwareCustom(), zyl::ErrorE::Ok);
    EXPECT_EQ(reader.state(), RFIDConnectionStateE::Online);
    for (const char* uid : {"04A23B1C", "DF:1234", "V:E0040150"}) {
        EXPECT_TRUE(reader.simulateScan(uid));
    }
    // The exact list shows that texts with a prefix are handed on unchanged and in order.
    EXPECT_EQ(events.cards(), (std::vector<std::string>{"04A23B1C", "DF:1234", "V:E0040150"}));
    // Only the last four characters of a card UID reach the log.
    EXPECT_TRUE(log.contains("[VirtualRFID] Simulated card scan: ***1234"));
    EXPECT_FALSE(log.contains("04A23B1C"));

    reader.setState(RFIDConnectionStateE::Offline);
    EXPECT_FALSE(reader.simulateScan("11223344"));
    reader.setState(RFIDConnectionStateE::Online);
    EXPECT_TRUE(reader.simulateScan("11223344"));

    reader.deinitHardwareCustom();
    EXPECT_EQ(reader.state(), RFIDConnectionStateE::Offline);
    // The state changes four times: configure, Offline, Online, deinit. Two changes reach the
    // listener, and their order leaves no room for the setState() pair, which still governs
    // whether simulateScan() accepts a text.
    EXPECT_EQ(events.states(), (std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online, RFIDConnectionStateE::Offline}));
    EXPECT_EQ(events.removed(), 0u);
}
