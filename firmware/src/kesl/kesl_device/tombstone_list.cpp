#include "kesl/kesl_device/tombstone_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kesl {

void TombstoneList::add(cp::InternalId const& id, int64_t deletedAtUtc, uint64_t syncVersion, uint64_t sequence) {
    list.push_back(TombstoneRecord{id, deletedAtUtc, syncVersion, sequence});
}

nlohmann::json TombstoneList::serialize(char const* idKey) const {
    nlohmann::json entries = nlohmann::json::array();
    for (TombstoneRecord const& entry : list) {
        entries.push_back({{idKey, entry.internal_id.value()}, {"deleted_at_utc", entry.deleted_at_utc / 1000}});
    }
    return {{"sync_version", sync_version}, {"list", std::move(entries)}};
}

void TombstoneList::purgeUpTo(uint64_t sequence) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [sequence](TombstoneRecord const& entry) { return entry.sequence <= sequence; }),
               list.end());
}

uint64_t TombstoneList::highWaterMark() const {
    uint64_t mark = 0;
    for (TombstoneRecord const& entry : list) mark = std::max(mark, entry.sequence);
    return mark;
}

}  // namespace kesl
