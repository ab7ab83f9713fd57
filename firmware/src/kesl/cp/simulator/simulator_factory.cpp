#include "kesl/cp/simulator/simulator_factory.h"

#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "log/logging.h"

namespace kesl::cp::simulator {

using common::CurrentFlowE;
using nlohmann::json;

namespace {

zyl::String fromStd(std::string const& text) { return zyl::String(text.data(), text.size()); }

// Reading of one member: absent, taken, or present with the wrong JSON type.
enum class ReadE { Absent, Taken, WrongType };

ReadE readText(json const& entry, char const* key, zyl::String& out) {
    auto it = entry.find(key);
    if (it == entry.end()) {
        return ReadE::Absent;
    }
    if (!it->is_string()) {
        return ReadE::WrongType;
    }
    out = fromStd(it->get_ref<std::string const&>());
    return ReadE::Taken;
}

// Price and fee of another type count as absent.
void readFloat(json const& entry, char const* key, float& out) {
    auto it = entry.find(key);
    if (it != entry.end()) {
        config::readNumber(*it, out);
    }
}

struct CreateSettings {
    CurrentFlowE flow = CurrentFlowE::ac;
    zyl::String name{"Simulator"};
    zyl::String outletType{"cable"};
    zyl::String outletStandard;
    zyl::String chargingMode;
    uint32_t priority = 0;
    float pricePerKwh = 0.0f;
    float fee = 0.0f;
    bool autoScenario = false;
};

// The settings of a configuration entry; null, or the first key of the wrong type.
char const* readSettings(json const& entry, CreateSettings& s) {
    zyl::String flow;
    ReadE const flowRead = readText(entry, "current_flow", flow);
    if (flowRead == ReadE::WrongType) {
        return "current_flow";
    }
    if (flowRead == ReadE::Taken && flow.ciCompare("dc") == 0) {
        s.flow = CurrentFlowE::dc;
    }
    bool const dc = s.flow == CurrentFlowE::dc;
    if (readText(entry, "name", s.name) == ReadE::WrongType) {
        return "name";
    }
    if (readText(entry, "outlet_type", s.outletType) == ReadE::WrongType) {
        return "outlet_type";
    }
    ReadE const standard = readText(entry, "outlet_standard", s.outletStandard);
    if (standard == ReadE::WrongType) {
        return "outlet_standard";
    }
    if (standard == ReadE::Absent) {
        s.outletStandard = dc ? "ccs2" : "type2";
    }
    ReadE const mode = readText(entry, "charging_mode", s.chargingMode);
    if (mode == ReadE::WrongType) {
        return "charging_mode";
    }
    if (mode == ReadE::Absent) {
        s.chargingMode = dc ? "" : "3-phase";
    }
    auto priority = entry.find("priority");
    if (priority != entry.end()) {
        if (!config::readNumber(*priority, s.priority)) {
            return "priority";
        }
    }
    readFloat(entry, "price_per_kwh", s.pricePerKwh);
    readFloat(entry, "fee", s.fee);
    auto autoScenario = entry.find("auto_scenario");
    if (autoScenario != entry.end() && autoScenario->is_boolean()) {
        s.autoScenario = autoScenario->get<bool>();
    }
    return nullptr;
}

}  // namespace

SimulatorFactory& SimulatorFactory::instance() {
    static SimulatorFactory s_instance;
    return s_instance;
}

VendorE SimulatorFactory::vendor() const { return VendorE::Simulator; }

char const* SimulatorFactory::vendorName() const { return "simulator"; }

bool SimulatorFactory::canCreate(json const& entry) const {
    zyl::String manufacturer;
    zyl::String model;
    if (readText(entry, "manufacturer", manufacturer) != ReadE::Taken ||
        readText(entry, "model", model) != ReadE::Taken) {
        return false;
    }
    bool const ours = manufacturer.ciCompare("kesl_tech") == 0 || manufacturer.ciCompare("KESL tech") == 0;
    return ours && model.ciCompare("Simulator") == 0;
}

CPCreationResult SimulatorFactory::create(CPCreationContext const& context) {
    LOG_INFO("SimulatorFactory::create - Creating simulated CP");
    SimulatorManager& simulator = SimulatorManager::instance();
    CPCreationResult result;
    if (simulator.count() >= kMaxCount) {
        result.error = zyl::ErrorE::MaximumItemCountReached;
        result.message = "Maximum simulator CP count reached";
        LOG_ERROR("Cannot create simulator CP - maximum count reached");
        return result;
    }
    CreateSettings settings;
    if (char const* badKey = readSettings(context.config, settings)) {
        result.error = zyl::ErrorE::ParserError;
        result.message = "Invalid simulator CP configuration";
        LOG_ERROR("Cannot create simulator CP - \"{}\" has the wrong type", badKey);
        return result;
    }
    InternalId const id =
        simulator.addCP(settings.flow, settings.name, settings.outletType, settings.outletStandard,
                        settings.chargingMode, settings.priority, settings.pricePerKwh, settings.fee,
                        context.internalId, context.callerRegisters, settings.autoScenario);
    if (id.value() == 0) {
        result.error = zyl::ErrorE::ItemAlreadyExists;
        result.message = "Simulator CP already exists";
        return result;
    }
    simulator.start();
    result.internalId = id;
    result.consumer = simulator.getConsumerPtr(id);
    LOG_INFO("SimulatorFactory: Created simulated CP {}", id.toString());
    return result;
}

zyl::ErrorE SimulatorFactory::remove(InternalId id, bool) {
    LOG_INFO("SimulatorFactory::remove - Removing simulated CP {}", id.toString());
    if (!SimulatorManager::instance().removeCP(id)) {
        LOG_ERROR("Simulator CP {} not found for removal", id.toString());
        return zyl::ErrorE::NotFound;
    }
    LOG_INFO("SimulatorFactory: Removed simulated CP {}", id.toString());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SimulatorFactory::update(InternalId id, json const& data, PrivilegesE privileges) {
    if (!SimulatorManager::instance().exists(id)) {
        return zyl::ErrorE::NotFound;
    }
    return GeneralCPManager::instance().updateCP(id, data, privileges);
}

kesl::CurrentConsumerBase* SimulatorFactory::getConsumer(InternalId) { return nullptr; }

bool SimulatorFactory::exists(InternalId id) const { return SimulatorManager::instance().exists(id); }

uint64_t SimulatorFactory::count() const { return SimulatorManager::instance().count(); }

uint64_t SimulatorFactory::maxCount() const { return kMaxCount; }

SimulatorVendorManager& SimulatorVendorManager::instance() {
    static SimulatorVendorManager s_instance;
    return s_instance;
}

bool SimulatorVendorManager::ownsCP(InternalId id) const { return SimulatorManager::instance().exists(id); }

zyl::ErrorE SimulatorVendorManager::authorize(InternalId id, zyl::String const& token,
                                              common::AuthorizedByE source) {
    SimAction action;
    action.kind = SimActionKindE::Authorize;
    action.token = token;
    action.authorizedBy = source;
    return SimulatorManager::instance().applyAction(id, action) ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

zyl::ErrorE SimulatorVendorManager::deauthorize(InternalId id) {
    SimAction action;
    action.kind = SimActionKindE::Deauthorize;
    return SimulatorManager::instance().applyAction(id, action) ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

zyl::ErrorE SimulatorVendorManager::deauthorize(zyl::String const&) { return zyl::ErrorE::NotFound; }

zyl::ErrorE SimulatorVendorManager::pauseCharging(zyl::String const&) { return zyl::ErrorE::NotFound; }

zyl::ErrorE SimulatorVendorManager::resumeCharging(zyl::String const&) { return zyl::ErrorE::NotFound; }

}  // namespace kesl::cp::simulator
