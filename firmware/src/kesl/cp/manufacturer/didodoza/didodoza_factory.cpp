#include "kesl/cp/manufacturer/didodoza/didodoza_factory.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/manufacturer/didodoza/evse/kesl_evse_manager.h"
#include "kesl/led/led_effect_port.h"
#include "log/logging.h"

namespace kesl::cp {

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEOutletTypeE;
using nlohmann::json;

namespace {

// power ÷ (phases × 230 V), truncated; below 0 gives 0.
uint32_t currentFromPower(double watts, uint32_t phases) {
    double const amps = watts / (static_cast<double>(phases) * 230.0);
    if (!(amps > 0.0)) {
        return 0;
    }
    if (amps >= static_cast<double>(UINT32_MAX)) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(amps);
}

// A whole number from 0 to 4294967295 (a fraction is cut), else the fallback when missing.
// Any other value raises the JSON library's type error, as a value of the wrong type does.
uint32_t unsignedMember(json const& entry, char const* key, uint32_t fallback) {
    if (!entry.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + entry.type_name(),
                                       &entry);
    }
    auto const it = entry.find(key);
    if (it == entry.end()) {
        return fallback;
    }
    uint32_t out = 0;
    if (!config::readNumber(*it, out, config::Fraction::Cut)) {
        throw json::type_error::create(302, std::string("'") + key + "' is not a number from 0 to 4294967295",
                                       &*it);
    }
    return out;
}

// An unknown or missing text gives 1-phase.
EVSEChargingModeE chargingMode(json const& entry, char const* key) {
    std::string const text = entry.value(key, std::string());
    EVSEChargingModeE const mode = hardware::evse::evseChargingModeFromString(text.c_str());
    return mode == EVSEChargingModeE::Unknown ? EVSEChargingModeE::OnePhase : mode;
}

}  // namespace

DidodozaEVSEFactory& DidodozaEVSEFactory::instance() {
    static DidodozaEVSEFactory s_instance;
    return s_instance;
}

EVSEInternalSet DidodozaEVSEFactory::translate(json const& entry, CPCreationContext const& context) {
    EVSEInternalSet set;
    uint32_t const id = unsignedMember(entry, "id", 1u);
    set.evseId.set(unsignedMember(entry, "evse_id", id));
    set.rs485ChannelId.set(unsignedMember(entry, "rs485_channel_id", context.rs485ChannelId));
    set.priority.set(unsignedMember(entry, "priority", 0u));

    uint32_t phases = unsignedMember(entry, "phase_count", 3u);
    if (phases == 0) {
        phases = 1;
    }
    if (entry.contains("charging_power_default")) {
        set.chargingCurrentDefault.set(
            currentFromPower(entry.at("charging_power_default").get<double>(), phases));
    } else {
        set.chargingCurrentDefault.set(unsignedMember(
            entry, "charging_current_default", unsignedMember(entry, "charging_current_max_default", 16u)));
    }
    if (entry.contains("charging_power_max")) {
        set.chargingCurrentMaxCustom.set(
            currentFromPower(entry.at("charging_power_max").get<double>(), phases));
    } else if (entry.contains("charging_current_max_custom") || entry.contains("charging_current_max")) {
        set.chargingCurrentMaxCustom.set(unsignedMember(entry, "charging_current_max_custom",
                                                        unsignedMember(entry, "charging_current_max", 64u)));
    } else {
        set.chargingCurrentMaxCustom.set(currentFromPower(22000.0, phases));
    }

    set.chargingMode.set(chargingMode(entry, "charging_mode"));
    set.chargingModeDefault.set(chargingMode(entry, "charging_mode_default"));
    std::string const outlet = entry.value("outlet_type", std::string());
    set.outletType.set(outlet.empty() ? EVSEOutletTypeE::Socket
                                      : hardware::evse::evseOutletTypeFromString(outlet.c_str()));
    auto zone = entry.find("led_zone_index");
    if (zone != entry.end()) {
        set.ledZoneIndex.set(parseLedZoneIndex(*zone));
    }
    set.enable.set(entry.value("enable", true));
    set.internalId.set(context.internalId);
    return set;
}

bool DidodozaEVSEFactory::canCreate(json const& entry) const {
    auto manufacturer = entry.find("manufacturer");
    if (manufacturer != entry.end()) {
        std::string const& text = manufacturer->get_ref<std::string const&>();
        if (!text.empty()) {
            return zyl::String(text.data(), text.size()).ciCompare("didodoza") == 0;
        }
    }
    auto flow = entry.find("current_flow");
    if (flow == entry.end()) {
        return true;
    }
    std::string const& text = flow->get_ref<std::string const&>();
    return zyl::String(text.data(), text.size()).ciCompare("dc") != 0;
}

CPCreationResult DidodozaEVSEFactory::create(CPCreationContext const& context) {
    CPCreationResult result;
    LOG_INFO("DidodozaEVSEFactory::create - Creating EVSE with internal_id context");
    EVSEManager& evses = EVSEManager::instance();
    if (evses.count() >= evses.maxCount()) {
        result.error = zyl::ErrorE::MaximumItemCountReached;
        result.message = "Maximum EVSE count reached";
        LOG_ERROR("Cannot create EVSE - maximum count reached ({})", evses.maxCount());
        return result;
    }

    // Read before an id is taken, so that a malformed entry leaves nothing behind.
    EVSEInternalSet set = translate(context.config, context);
    InternalId const id = InternalId::reserveOrGenerate(context.internalId);
    set.internalId.set(id);

    GeneralCPManager& manager = GeneralCPManager::instance();
    if (!context.callerRegisters) {
        zyl::ErrorE const registered = manager.registerCP(id, common::CurrentFlowE::ac, nullptr);
        if (registered != zyl::ErrorE::Ok) {
            // The id is held by a charge point that stays as it is.
            result.error = registered;
            result.message = "Failed to register EVSE";
            LOG_ERROR("Failed to register EVSE {}: error code {}", id.toString(),
                      static_cast<int>(registered));
            return result;
        }
    }

    zyl::ErrorE const added = evses.addEvse(set, context.callerRegisters);
    if (added == zyl::ErrorE::Ok) {
        result.internalId = id;
        result.consumer = evses.getConsumer(id);
        if (!context.callerRegisters && result.consumer != nullptr) {
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
            auto it = manager.cps.find(id);
            if (it != manager.cps.end()) {
                it->second.consumer = result.consumer;
            }
        }
        led::setPersistentEffectIfZoned(set.ledZoneIndex.value(), PersistentEffectE::Init);
        LOG_INFO("DidodozaEVSEFactory: Created EVSE with internal_id {}", id.toString());
        return result;
    }

    if (!context.callerRegisters) {
        if (evses.getConsumer(id) != nullptr) {
            // Added but its configuration not saved: taken out again, which also unregisters it.
            evses.removeEvse(id);
        } else {
            manager.unregisterCP(id);
        }
    }
    result.error = added;
    result.message = "Failed to add EVSE to manager";
    LOG_ERROR("Failed to add EVSE: error code {}", static_cast<int>(added));
    return result;
}

zyl::ErrorE DidodozaEVSEFactory::remove(InternalId id, bool) {
    LOG_INFO("DidodozaEVSEFactory::remove - Removing EVSE {}", id.toString());
    return EVSEManager::instance().removeEvse(id);
}

zyl::ErrorE DidodozaEVSEFactory::update(InternalId id, json const&, PrivilegesE) {
    LOG_INFO("DidodozaEVSEFactory::update - Updating EVSE {}", id.toString());
    LOG_WARN("EVSE update by UUID not fully implemented in EVSEManager");
    return zyl::ErrorE::NotImplemented;
}

kesl::CurrentConsumerBase* DidodozaEVSEFactory::getConsumer(InternalId id) {
    return EVSEManager::instance().getConsumer(id);
}

bool DidodozaEVSEFactory::exists(InternalId id) const {
    return EVSEManager::instance().getConsumer(id) != nullptr;
}

uint64_t DidodozaEVSEFactory::count() const { return EVSEManager::instance().count(); }

uint64_t DidodozaEVSEFactory::maxCount() const { return EVSEManager::instance().maxCount(); }

EVSEAuthorizedByE DidodozaVendorManager::toEVSEAuthorizedBy(common::AuthorizedByE source) {
    using common::AuthorizedByE;
    switch (source) {
        case AuthorizedByE::not_charging:
            return EVSEAuthorizedByE::NotCharging;
        case AuthorizedByE::rfid:
            return EVSEAuthorizedByE::RFID;
        case AuthorizedByE::timer:
            return EVSEAuthorizedByE::Timer;
        case AuthorizedByE::remote:
        case AuthorizedByE::modbus:
        case AuthorizedByE::mqtt:
            return EVSEAuthorizedByE::Remote;
        case AuthorizedByE::auto_:
            return EVSEAuthorizedByE::Auto;
        case AuthorizedByE::ocpp:
            return EVSEAuthorizedByE::OCPP;
        default:
            return EVSEAuthorizedByE::Unknown;
    }
}

DidodozaVendorManager& DidodozaVendorManager::instance() {
    static DidodozaVendorManager manager;
    return manager;
}

bool DidodozaVendorManager::ownsCP(InternalId id) const {
    return EVSEManager::instance().getConsumer(id) != nullptr;
}

zyl::ErrorE DidodozaVendorManager::authorize(InternalId id, zyl::String const& token,
                                             common::AuthorizedByE source) {
    return EVSEManager::instance().tryAuthorize(id, token, toEVSEAuthorizedBy(source));
}

zyl::ErrorE DidodozaVendorManager::deauthorize(InternalId id) {
    return EVSEManager::instance().deauthorize(id, zyl::String());
}

zyl::ErrorE DidodozaVendorManager::deauthorize(zyl::String const& token) {
    return EVSEManager::instance().deauthorize(token);
}

zyl::ErrorE DidodozaVendorManager::pauseCharging(zyl::String const& token) {
    return EVSEManager::instance().pauseCharging(token);
}

zyl::ErrorE DidodozaVendorManager::resumeCharging(zyl::String const& token) {
    return EVSEManager::instance().resumeCharging(token);
}

}  // namespace kesl::cp
