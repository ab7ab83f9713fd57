#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include "zyl/endian.h"
#include "zyl/math.h"
#include "zyl/memory.h"
#include "zyl/random.h"

namespace {

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float floatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

struct LineRecord {
    float voltage, current, power, energy;
};

void stdoutToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST(Endian, HostIsLittle) { EXPECT_EQ(zyl::Endian::m_host, zyl::EndianE::Little); }

TEST(Endian, SwapReversesBytes) {
    EXPECT_EQ(zyl::Endian::swap<unsigned short>(0x1234), 0x3412);
    EXPECT_EQ(zyl::Endian::swap<short>(static_cast<short>(0x12FF)), static_cast<short>(0xFF12));
    EXPECT_EQ(zyl::Endian::swap<unsigned int>(0x11223344u), 0x44332211u);
    EXPECT_EQ(zyl::Endian::swap<int>(0x00000080), static_cast<int>(0x80000000u));
    EXPECT_EQ(zyl::Endian::swap<unsigned long>(0x0102030405060708ul), 0x0807060504030201ul);
    EXPECT_EQ(zyl::Endian::swap<long>(1), static_cast<long>(0x0100000000000000l));
    EXPECT_EQ(bitsOf(zyl::Endian::swap<float>(1.0f)), 0x0000803Fu);
    // The float's pattern is moved, not converted: a NaN-looking result survives the round trip.
    const float odd = floatOf(0x0100C07Fu);
    EXPECT_EQ(bitsOf(zyl::Endian::swap<float>(zyl::Endian::swap<float>(odd))), 0x0100C07Fu);
}

TEST(Endian, HostSync) {
    EXPECT_EQ(zyl::Endian::hostSync<unsigned short>(zyl::EndianE::Big, 0x1234), 0x3412);
    EXPECT_EQ(zyl::Endian::hostSync<unsigned short>(zyl::EndianE::Little, 0x1234), 0x1234);
    EXPECT_EQ(zyl::Endian::hostSync<unsigned int>(zyl::EndianE::Big, 0x12345678u), 0x78563412u);
    EXPECT_EQ(zyl::Endian::hostSync<unsigned int>(zyl::EndianE::Little, 0x12345678u), 0x12345678u);
}

TEST(Memory, CopyAndFill) {
    int src[] = {1, 2, 3, 4, 5};
    int dst[5] = {};
    EXPECT_EQ(zyl::memory::copy(src, src + 5, dst), dst + 5);
    EXPECT_EQ(dst[4], 5);
    zyl::memory::copy(src, src, dst);  // empty range
    // Overlap with the destination before the source shifts left.
    zyl::memory::copy(src + 1, src + 5, src);
    EXPECT_EQ((std::vector<int>(src, src + 5)), (std::vector<int>{2, 3, 4, 5, 5}));

    unsigned short words[4] = {};
    zyl::memory::fill<unsigned short>(0xBEEF, 3, words);
    EXPECT_EQ(words[2], 0xBEEF);
    EXPECT_EQ(words[3], 0);
}

TEST(Memory, CompareRecordsOfFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        LineRecord a, b;
        bool equal;
    };
    const Case cases[] = {
        {{230.f, 1.f, 2.f, 3.f}, {230.f, 1.f, 2.f, 3.f}, true},
        {{230.f, 0.f, 2.f, 3.f}, {230.f, -0.f, 2.f, 3.f}, true},
        {{230.f, 1.f, 2.f, 3.f}, {230.f, 1.f, 2.f, 3.5f}, false},
        {{230.f, 1.f, 2.f, 3.5f}, {230.f, 1.f, 2.f, 3.f}, false},
        {{nan, 1.f, 2.f, 3.f}, {nan, 1.f, 2.f, 3.f}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(zyl::memory::compare(&cases[i].a, &cases[i].b, 1), cases[i].equal) << i;
    }
    const LineRecord x[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    LineRecord y[2] = {{1, 2, 3, 4}, {5, 6, 7, 9}};
    EXPECT_TRUE(zyl::memory::compare(x, y, 1));
    EXPECT_FALSE(zyl::memory::compare(x, y, 2));
    EXPECT_TRUE(zyl::memory::compare(x, y, 0));
}

TEST(MemoryDeathTest, NullPointersAssert) {
    int a[1] = {};
    EXPECT_EXIT(
        {
            stdoutToStderr();
            zyl::memory::copy<int>(a, a + 1, nullptr);
        },
        testing::ExitedWithCode(255), "\\[assert\\] memory\\.h:[0-9]+\n");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            zyl::memory::fill<int>(1, 1, nullptr);
        },
        testing::ExitedWithCode(255), "\\[assert\\] memory\\.h");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)zyl::memory::compare<float>(nullptr, nullptr, 0);
        },
        testing::ExitedWithCode(255), "\\[assert\\] memory\\.h");
}

TEST(Math, Sign) {
    struct Case {
        float value;
        float sign;
    };
    const Case cases[] = {{2.5f, 1.f},
                          {-0.f, 0.f},
                          {0.f, 0.f},
                          {-3.f, -1.f},
                          {std::numeric_limits<float>::quiet_NaN(), -1.f},
                          {std::numeric_limits<float>::infinity(), 1.f}};
    for (const auto& c : cases) EXPECT_EQ(zyl::math::sign<float>(c.value), c.sign) << c.value;
}

TEST(Random, DrawsStayInRangeAndCoverIt) {
    zyl::random::seed(123);
    std::set<int> seen;
    for (int i = 0; i < 300; ++i) {
        const int v = zyl::random::random<int>(0, 9);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 9);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);  // all ten digits appear (failure chance ~ 10 * 0.9^300)
    EXPECT_EQ(zyl::random::random<int>(4, 4), 4);
    const int wide =
        zyl::random::random<int>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    (void)wide;
}

TEST(RandomDeathTest, InvertedRangeAsserts) {
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)zyl::random::random<int>(5, 4);
        },
        testing::ExitedWithCode(255), "\\[assert\\] random\\.cpp");
}
