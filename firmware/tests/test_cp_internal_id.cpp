/*
 * Checks the charge-point id type: parsing and printing, numeric order, and the registry that
 * keeps generated ids distinct. Reserving, releasing and generating work on one static registry
 * guarded by a mutex, and the helpers take that mutex for each look. As the registry is shared by
 * the whole process, the tests compare its size with the one at their start and release the ids
 * they add.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "kesl/cp/internal_id.h"

using kesl::cp::InternalId;

namespace {

// Takes the registry lock itself, so call it without holding that lock. With other threads
// running, the answer may be outdated on return.
bool isRegistered(InternalId id) {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().count(id) != 0;
}

size_t registrySize() {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().size();
}

}  // namespace

TEST(InternalIdText, FromString) {
    struct Case {
        char const* text;
        bool present;
        uint32_t value;
    };
    // 4294967295 is the largest 32-bit value, and one more is refused instead of wrapping to 0.
    // Signs, spaces and a hex prefix are refused as well. Leading zeros are fine at any length
    // shown: twenty characters still give 42, so the limit is on the value and not on the digits.
    Case const cases[] = {
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"007", true, 7},
        {"00000000000000000042", true, 42},
        {"0", true, 0},
        {"123456", true, 123456},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const parsed = InternalId::fromString(zyl::String(c.text));
        // A fatal check, because the value is read through the optional right below.
        ASSERT_EQ(parsed.hasValue(), c.present);
        if (c.present) {
            EXPECT_EQ(parsed->value(), c.value);
        }
    }
}

// The explicit length of 4 keeps the text from ending at the NUL, which would leave a valid "12".
// The literal is split because "\03" in one piece would be read as a single octal escape.
TEST(InternalIdText, EmbeddedNulIsNotADigit) {
    // A NUL inside the text is not a digit.
    EXPECT_FALSE(InternalId::fromString(zyl::String("12\0"
                                                    "3",
                                                    4))
                     .hasValue());
}

TEST(InternalIdText, ToString) {
    struct Case {
        uint32_t value;
        char const* text;
    };
    Case const cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
    for (auto const& c : cases) {
        EXPECT_EQ(InternalId(c.value).toString(), c.text);
        auto const back = InternalId::fromString(InternalId(c.value).toString());
        ASSERT_TRUE(back.hasValue());
        EXPECT_EQ(*back, InternalId(c.value));
    }
}

TEST(InternalIdRegistry, ReserveAndReleaseIgnoreZeroAndRepeats) {
    size_t const before = registrySize();
    // A default-constructed id is zero, which stands for no id and must not enter the registry.
    InternalId::reserve(InternalId());
    InternalId::release(InternalId());
    EXPECT_EQ(registrySize(), before);

    InternalId const id(0xCAFE0001u);
    InternalId::release(id);  // not present: nothing happens
    EXPECT_EQ(registrySize(), before);

    InternalId::reserve(id);
    // The registry does not count reservations: a second one adds nothing, and a single release
    // below removes the id.
    InternalId::reserve(id);
    EXPECT_TRUE(isRegistered(id));
    EXPECT_EQ(registrySize(), before + 1);

    InternalId::release(id);
    EXPECT_FALSE(isRegistered(id));
    EXPECT_EQ(registrySize(), before);
}

TEST(InternalIdRegistry, GenerateRegistersAndAvoidsReservedIds) {
    // Fill the registry with reserved ids; none may be generated again.
    std::vector<InternalId> reserved;
    for (uint32_t v = 1; v <= 2000; ++v) {
        // The product wraps modulo 2^32. As the factor is odd, the 2000 values are distinct and
        // none is zero, and they are spread over the whole range.
        reserved.emplace_back(v * 2654435761u);
        InternalId::reserve(reserved.back());
    }
    std::vector<InternalId> generated;
    for (int i = 0; i < 2000; ++i) {
        InternalId const id = InternalId::generate();
        EXPECT_NE(id.value(), 0u);
        EXPECT_TRUE(isRegistered(id));
        generated.push_back(id);
    }
    // binary_search below needs sorted input.
    std::sort(reserved.begin(), reserved.end());
    for (auto const& id : generated) {
        EXPECT_FALSE(std::binary_search(reserved.begin(), reserved.end(), id)) << id.value();
    }
    for (auto const& id : generated) {
        InternalId::release(id);
        EXPECT_FALSE(isRegistered(id));
    }
    for (auto const& id : reserved) {
        InternalId::release(id);
    }
}

TEST(InternalIdRegistry, ConcurrentGenerateGivesDistinctRegisteredIds) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    size_t const before = registrySize();

    // The outer vector gets its full size before the threads start and each thread appends to its
    // own element, so the results need no lock.
    std::vector<std::vector<InternalId>> perThread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&perThread, t] {
            for (int i = 0; i < kPerThread; ++i) {
                perThread[t].push_back(InternalId::generate());
                // Interleave reserve/release of unrelated ids to contend for the lock.
                InternalId const other(0xF0000000u + static_cast<uint32_t>(t));
                // Each thread uses its own extra id and releases it at once, so these pairs leave
                // the final size unchanged.
                InternalId::reserve(other);
                InternalId::release(other);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<InternalId> all;
    for (auto const& ids : perThread) {
        all.insert(all.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    // Sorting puts equal ids side by side and a zero at the front, so one pass finds a duplicate
    // and the first element answers for zero.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
    EXPECT_NE(all.front().value(), 0u);
    // 8 threads with 2000 ids each: the registry must have grown by exactly 16000.
    EXPECT_EQ(registrySize(), before + all.size());

    // Concurrent release empties what was generated.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&perThread, t] {
            for (auto const& id : perThread[t]) {
                InternalId::release(id);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(registrySize(), before);
}

TEST(InternalIdOrder, NumericNotTextual) {
    // Maps keyed by id iterate in numeric order: 9 before 10.
    EXPECT_LT(InternalId(9), InternalId(10));
    // As text "10" would sort before "9"; this excludes such an order.
    EXPECT_FALSE(InternalId(10) < InternalId(9));
}
