#include "kesl/cp/internal_id.h"

#include <random>

#include "zyl/string_conv.h"

namespace kesl::cp {

// Both objects are deliberately never destroyed: ids may still be released
// from destructors of other process-wide objects during exit.
std::set<InternalId, zyl::Less<InternalId>>& InternalId::registry() {
    static auto* s_registry = new std::set<InternalId, zyl::Less<InternalId>>();
    return *s_registry;
}

zyl::Mutex& InternalId::registryMutex() {
    static auto* s_mutex = new zyl::Mutex();
    return *s_mutex;
}

InternalId InternalId::generate() {
    zyl::LockGuard<zyl::Mutex> lock(registryMutex());
    std::random_device device;
    std::mt19937 generator(device());
    auto& used = registry();
    uint32_t value = 0;
    do {
        value = static_cast<uint32_t>(generator());
    } while (value == 0 || used.count(InternalId(value)) != 0);
    used.insert(InternalId(value));
    return InternalId(value);
}

void InternalId::reserve(InternalId const& id) {
    if (id.m_value == 0) {
        return;
    }
    zyl::LockGuard<zyl::Mutex> lock(registryMutex());
    registry().insert(id);
}

InternalId InternalId::reserveOrGenerate(InternalId const& requested) {
    if (requested.m_value == 0) {
        return generate();
    }
    reserve(requested);
    return requested;
}

void InternalId::release(InternalId const& id) {
    if (id.m_value == 0) {
        return;
    }
    zyl::LockGuard<zyl::Mutex> lock(registryMutex());
    registry().erase(id);
}

zyl::Optional<InternalId> InternalId::fromString(zyl::String const& text) {
    if (text.empty()) {
        return {};
    }
    uint64_t value = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        char const c = text[i];
        if (c < '0' || c > '9') {
            return {};
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return {};
        }
    }
    return InternalId(static_cast<uint32_t>(value));
}

zyl::String InternalId::toString() const { return zyl::string::toString<unsigned int>(m_value); }

}  // namespace kesl::cp
