#include "kesl/cp/general_cp_manager.h"

#include <algorithm>

namespace kesl::cp {

unsigned long GeneralCPManager::reportIdOf(InternalId const& id) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto const it = cps.find(id);
    return it == cps.end() ? 0 : it->second.reportId;
}

float GeneralCPManager::sessionReadingOf(InternalId const& id, float registerWh) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto const it = cps.find(id);
    if (it == cps.end() || !it->second.sessionActive) {
        return -1.0f;
    }
    RegisteredCP const& record = it->second;
    float const reading = record.session.lastEnergy;
    if (registerWh < 0.0f || record.readingRegisterWh < 0.0f) {
        return reading;
    }
    // The session and the register count the same energy
    return std::max(0.0f, reading + (registerWh - record.readingRegisterWh));
}

}  // namespace kesl::cp
