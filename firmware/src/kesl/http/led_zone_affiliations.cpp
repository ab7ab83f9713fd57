// Zone references of the equipment (charge points, the device, energy meters): renumbered
// after a zone delete, cleared when a zone is given to other equipment. Each holder is written
// only when its reference changes, through its owner's edit.

#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"

namespace kesl::http {

using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using ZoneRef = zyl::Optional<uint32_t>;

namespace {

template <typename Rule>
ZoneRef applyRule(const Rule& rule, const ZoneRef& current) {
    const zyl::Optional<unsigned int> next = rule(static_cast<unsigned int>(*current));
    return next ? ZoneRef(static_cast<uint32_t>(*next)) : ZoneRef();
}

bool sameRef(const ZoneRef& a, const ZoneRef& b) {
    return a.hasValue() == b.hasValue() && (!a.hasValue() || *a == *b);
}

}  // namespace

std::recursive_mutex& Impl::ledZoneLock() {
    static std::recursive_mutex lock;
    return lock;
}

template <typename Rule>
void Impl::transformLedZoneAffiliations(const Rule& rule) {
    std::lock_guard<std::recursive_mutex> zones(ledZoneLock());

    kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
    for (const kesl::cp::InternalId& id : cps.getIds()) {
        kesl::cp::general::DeveloperConfig config;
        if (cps.developerGetConfig(id, config) != zyl::ErrorE::Ok) continue;
        const ZoneRef current = config.led_zone_index.value();
        if (!current) continue;
        const ZoneRef next = applyRule(rule, current);
        if (sameRef(current, next)) continue;
        config.led_zone_index.set(next);
        const zyl::ErrorE result = cps.developerSetConfig(id, config, nullptr);
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("LED zone reference of charge point {} not stored: {}", id.value(), zylErrorToString(result));
        }
    }

    kesl::DeviceManager& device = KESLHTTPService::deviceManager();
    const ZoneRef deviceRef = device.deviceGet().config.led_zone_index.value();
    if (deviceRef && !sameRef(deviceRef, applyRule(rule, deviceRef))) {
        const zyl::ErrorE result = device.editConfig([&rule](kesl::DeviceConfig& config) {
            const ZoneRef current = config.led_zone_index.value();
            if (current) config.led_zone_index.set(applyRule(rule, current));
        });
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("LED zone reference of the device not stored: {}", zylErrorToString(result));
        }
    }

    const zyl::ErrorE meters = kesl::EnergymeterManager::instance().edit([&rule](std::vector<EnergymeterSet>& list) {
        bool changed = false;
        for (EnergymeterSet& meter : list) {
            const ZoneRef current = meter.led_zone_index.value();
            if (!current) continue;
            const ZoneRef next = applyRule(rule, current);
            if (sameRef(current, next)) continue;
            meter.led_zone_index.set(next);
            changed = true;
        }
        return changed;
    });
    if (meters != zyl::ErrorE::Ok) {
        LOG_WARN("LED zone references of the energy meters not stored: {}", zylErrorToString(meters));
    }
}

void Impl::remapLedZoneAffiliationsAfterDelete(unsigned int deletedZone) {
    transformLedZoneAffiliations([deletedZone](unsigned int current) -> zyl::Optional<unsigned int> {
        if (current == deletedZone) return zyl::Optional<unsigned int>();
        return zyl::Optional<unsigned int>(current > deletedZone ? current - 1 : current);
    });
}

void Impl::clearLedZoneAffiliations(unsigned int zone) {
    transformLedZoneAffiliations([zone](unsigned int current) -> zyl::Optional<unsigned int> {
        if (current == zone) return zyl::Optional<unsigned int>();
        return zyl::Optional<unsigned int>(current);
    });
}

}  // namespace kesl::http
