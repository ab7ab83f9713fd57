#include <gtest/gtest.h>

#include "zyl/error.h"

TEST(ErrorE, TextForEveryBoundary) {
    struct Case { uint32_t value; const char* text; };
    const Case cases[] = {{1, "Ok"}, {2, "FileNotOpen"}, {35, "NotFound"}, {84, "Timeout"},
                          {87, "NotConfigSynced"}, {0, "Unknown"}, {88, "Unknown"}, {0xFFFFFFFFu, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(zylErrorToString(static_cast<zyl::ErrorE>(c.value)), c.text) << c.value;
    }
}
