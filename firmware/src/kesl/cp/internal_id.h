#pragma once

#include <cstdint>
#include <set>

#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/string.h"

namespace kesl::cp {

// 32-bit identifier shared by charge points and every other entity that draws
// from the process-wide registry. 0 means "no id" and is never handed out.
class InternalId {
public:
    constexpr InternalId() noexcept = default;
    constexpr explicit InternalId(uint32_t value) noexcept : m_value(value) {}

    constexpr uint32_t value() const noexcept { return m_value; }

    // Decimal text, "0" for 0.
    zyl::String toString() const;

    // New random id, non-zero and not in use; registered on return.
    static InternalId generate();
    // Enters an id read from storage; 0 is ignored, a present id stays.
    static void reserve(InternalId const& id);
    // `requested` reserved when it is not 0, else a generated one.
    static InternalId reserveOrGenerate(InternalId const& requested);
    // Removes an id; 0 and unknown ids are ignored.
    static void release(InternalId const& id);

    // Digits only, up to 4294967295; anything else gives an empty optional.
    // "0" gives a present 0: callers that need a real id test for 0.
    static zyl::Optional<InternalId> fromString(zyl::String const& text);

    // The registry and its lock; take the lock before touching the set.
    static std::set<InternalId, zyl::Less<InternalId>>& registry();
    static zyl::Mutex& registryMutex();

    friend constexpr bool operator==(InternalId a, InternalId b) noexcept { return a.m_value == b.m_value; }
    friend constexpr bool operator!=(InternalId a, InternalId b) noexcept { return a.m_value != b.m_value; }
    friend constexpr bool operator<(InternalId a, InternalId b) noexcept { return a.m_value < b.m_value; }

private:
    uint32_t m_value = 0;
};

}  // namespace kesl::cp
