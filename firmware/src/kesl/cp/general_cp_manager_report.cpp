#include "kesl/cp/general_cp_manager.h"

namespace kesl::cp {

unsigned long GeneralCPManager::reportIdOf(InternalId const& id) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto const it = cps.find(id);
    return it == cps.end() ? 0 : it->second.reportId;
}

float GeneralCPManager::sessionReadingOf(InternalId const& id) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto const it = cps.find(id);
    return it == cps.end() || !it->second.sessionActive ? -1.0f : it->second.session.lastEnergy;
}

}  // namespace kesl::cp
