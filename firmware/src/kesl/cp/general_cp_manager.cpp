// Charge-point manager: registry, configuration and the read and write views.

#include "kesl/cp/general_cp_manager.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <initializer_list>

#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_manager_port.h"
#include "kesl/cp/general_cp_manager_detail.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_zone.h"
#include "log/logging.h"

namespace kesl::cp {

using common::CurrentFlowE;
using detail::toStd;
using nlohmann::json;

namespace {

// configLoad() and configSave() must use the same section name, or saved settings would not be
// found again.
constexpr char const* kSection = "charging_points";

// Keys that a developer change copies into the vendor configuration.
constexpr char const* kMirroredKeys[] = {
    "name",
    "priority",
    "enable",
    "connector_id",
    "outlet_type",
    "outlet_standard",
    "indicator_badge",
    "link",
    "paired_energymeter_internal_id",
    "led_zone_index",
    "charging_power_limit",
    "charging_power_max",
    "charging_power_default",
    "charging_mode",
    "charging_mode_default",
    "price_per_kwh",
    "fee",
    "fee_currency",
    "occupancy_fee",
    "occupancy_fee_threshold",
    "occupancy_fee_session_start",
    "occupancy_fee_session_start_sec",
};

// Copies `keys` of the serialised configuration into a vendor configuration that is saved in
// its place, so that the change survives a restart. Nothing for an absent or empty one.
void mirrorChangedKeys(RegisteredCP& record, std::vector<char const*> const& keys) {
    // Without a vendor configuration, configSave() writes the whole configuration record, so there
    // is nothing to mirror.
    if (!record.vendorConfig.is_object() || record.vendorConfig.empty() || keys.empty()) {
        return;
    }
    // The values are taken from the serialised record and not from the request, so clamped or
    // converted values are what gets saved.
    json const serialized = record.config.serialize();
    for (char const* key : keys) {
        auto it = serialized.find(key);
        if (it != serialized.end()) {
            record.vendorConfig[key] = *it;
        }
    }
}

// A JSON number from 0 to 4294967295; a fraction is truncated.
bool numberToU32(json const& value, uint32_t& out) {
    return config::readNumber(value, out, config::Fraction::Cut);
}

// The update keys, their required kind and the privilege they need.
enum class KindE { String, Boolean, Number, Any };

// One row per key that updateCP() accepts; other keys in the request are ignored. A new row also
// needs a branch in updateCP(), and its name must match the key that serialize() writes, or the
// change is not mirrored.
struct UpdateKey {
    char const* name;
    KindE kind;
    bool privileged;  // Developer or Service
    bool developer;   // Developer only
};

// The rows are also the order of application, so the power limit is handled before the power
// maximum. Kind Any passes the check with every JSON type, and the value is judged when it is
// applied.
constexpr UpdateKey kUpdateKeys[] = {
    {"name", KindE::String, false, false},
    {"enable", KindE::Boolean, false, false},
    {"charging_power_limit", KindE::Number, false, false},
    {"priority", KindE::Number, false, false},
    {"connector_id", KindE::Any, false, false},
    {"charging_power_max", KindE::Number, true, false},
    {"led_zone_index", KindE::Any, true, false},
    {"manufacturer", KindE::String, true, true},
    {"bus_address", KindE::Number, true, true},
};

bool kindMatches(json const& value, KindE kind) {
    uint32_t scratch = 0;
    switch (kind) {
        case KindE::String:
            return value.is_string();
        case KindE::Boolean:
            return value.is_boolean();
        case KindE::Number:
            // The converted number is thrown away. What counts is that the conversion works, which
            // is why updateCP() can later ignore the result of numberToU32().
            return numberToU32(value, scratch);
        case KindE::Any:
            return true;
    }
    return false;
}

// The process-wide manager behind the board drivers' interface.
class ManagerPort final : public CPManagerPort {
public:
    void handleCPEvent(CPEventData const& event) override {
        GeneralCPManager::instance().handleCPEvent(event);
    }

    void updateCPContact(InternalId id, zyl::Optional<float> const& energyWh,
                         zyl::time::TimeValue seenAt) override {
        GeneralCPManager& manager = GeneralCPManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        auto it = manager.cps.find(id);
        if (it == manager.cps.end()) {
            return;
        }
        // A contact without an energy reading keeps the last known total instead of resetting it.
        if (energyWh.hasValue()) {
            it->second.status.overall_energy.set(*energyWh);
        }
        // userGetStatus() reports the charge point as offline once this time is more than 60000 ms
        // old, so it is refreshed even when no energy value came along.
        it->second.lastStatusUpdate = zyl::time::Millis(seenAt);
    }

    void unregisterCP(InternalId id) override { GeneralCPManager::instance().unregisterCP(id); }

    zyl::ErrorE updateVendorConfigsAndSave(std::vector<std::pair<InternalId, json>> const& configs) override {
        return GeneralCPManager::instance().updateVendorConfigsAndSave(configs);
    }
};

// The instance and its place in the drivers' slot, which it leaves before it goes.
struct InstalledManager {
    // The destructor body empties the slot before any member is destroyed, so the slot does not
    // keep a pointer to a dead port. The port is declared after the manager and therefore goes
    // first.
    GeneralCPManager manager;
    ManagerPort port;

    InstalledManager() { cpManagerSlot().install(&port); }
    ~InstalledManager() { cpManagerSlot().uninstall(&port); }
};

}  // namespace

// A field added to SessionPricing needs its own line here, or its value outlives clear().
void RegisteredCP::SessionPricing::clear() {
    pricePerKwh.reset();
    feePerSession.reset();
    feeCurrency.reset();
    feeOccupancyAfterChargingDone.reset();
    feeOccupancyAfterChargingDoneSec.reset();
    feeOccupancyAfterSessionStart.reset();
    feeOccupancyAfterSessionStartSec.reset();
}

GeneralCPManager& GeneralCPManager::instance() {
    // Built on the first call, which is also when the drivers' slot is filled. Until something
    // calls instance(), the drivers find no manager there.
    static InstalledManager s_installed;
    return s_installed.manager;
}

GeneralCPManager::GeneralCPManager() = default;

GeneralCPManager::~GeneralCPManager() = default;

void GeneralCPManager::registerFactories() {
    LOG_INFO("[GeneralCPManager] Registering CP factories...");
    CPFactoryRegistry& registry = CPFactoryRegistry::instance();
    for (auto const& registrar : factoryRegistrars) {
        // Registrars that hold no callable are skipped. Order matters when two of them bring a
        // factory for the same vendor, since the registry keeps the first.
        if (registrar) {
            registrar(registry);
        }
    }
    // This counts everything in the registry, so factories registered before this call also make
    // it a success.
    if (registry.factoryCount() != 0) {
        LOG_INFO("[GeneralCPManager] CP factories registered successfully");
    } else {
        LOG_WARN("[GeneralCPManager] No CP factories were registered");
    }
}

void GeneralCPManager::registerVendorManager(IVendorManager* manager) {
    if (manager != nullptr) {
        // The plain pointer is kept and not deleted here, so the vendor manager must live as long
        // as it can be searched.
        vendorManagers.push_back(manager);
    }
}

IVendorManager* GeneralCPManager::findVendorManager(InternalId id) const {
    for (IVendorManager* manager : vendorManagers) {
        // The managers are asked in order of registration and the first one that claims the id
        // wins.
        if (manager->ownsCP(id)) {
            return manager;
        }
    }
    return nullptr;
}

// Applies saved settings to charge points that are already registered and creates none. It
// therefore has to run after registration; entries with an unknown id are passed over.
zyl::ErrorE GeneralCPManager::configLoad() {
    json const section = ConfigManager::instance().getSection(kSection);
    if (!section.is_array() || section.empty()) {
        LOG_INFO("[GeneralCPManager] CP config section empty, using defaults");
        return zyl::ErrorE::NotFound;
    }
    try {
        for (json const& element : section) {
            if (!element.is_object()) {
                continue;
            }
            auto idIt = element.find("internal_id");
            uint64_t id = 0;
            // The checks run left to right, so the iterator is not read when the key is absent.
            // Larger ids are skipped because the cast would wrap them onto another charge point:
            // 4294967297 would become 1.
            if (idIt == element.end() || !detail::unsignedInteger(*idIt, id) || id > UINT32_MAX) {
                continue;
            }
            auto it = cps.find(InternalId(static_cast<uint32_t>(id)));
            if (it != cps.end()) {
                it->second.config.deserialize(element);
            }
        }
    } catch (std::exception const& e) {
        // Entries handled before the exception keep their loaded values; there is no rollback.
        LOG_ERROR("[GeneralCPManager] Failed to parse CP config: {}", e.what());
        return zyl::ErrorE::ParserError;
    }
    LOG_INFO("[GeneralCPManager] CP config loaded successfully");
    return zyl::ErrorE::Ok;
}

// Takes no lock, so the caller must hold the mutex, as the callers here do. The section is rebuilt
// from `cps` in full, which means a charge point missing from the map also disappears from the
// saved configuration.
zyl::ErrorE GeneralCPManager::configSave() const {
    json array = json::array();
    for (auto const& [id, record] : cps) {
        // The vendor configuration replaces the record and is not merged with it. That is why
        // setters copy their changes into it before they save.
        json entry = record.vendorConfig.is_object() && !record.vendorConfig.empty()
                         ? record.vendorConfig
                         : record.config.serialize();
        // Written last so that the registry's id and flow override whatever the chosen object
        // holds under these keys.
        entry["internal_id"] = id.value();
        entry["current_flow"] = toStd(common::currentFlowToString(record.currentFlow));
        array.push_back(std::move(entry));
    }
    ConfigManager& config = ConfigManager::instance();
    {
        // The inner block ends the section handle's life before the configuration is marked and
        // saved.
        auto section = config.arraySection(kSection);
        section.get() = std::move(array);
    }
    config.markDirty();
    zyl::ErrorE const result = config.saveIfDirty();
    if (result == zyl::ErrorE::Ok) {
        LOG_DEBUG("[GeneralCPManager] CP config saved successfully");
    } else {
        LOG_ERROR("[GeneralCPManager] Failed to save CP config");
    }
    return result;
}

zyl::ErrorE GeneralCPManager::registerCP(InternalId id, CurrentFlowE flow,
                                         kesl::CurrentConsumerBase* consumer) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return _registerLocked(id, flow, consumer, false);
}

zyl::ErrorE GeneralCPManager::registerCPNoLock(InternalId id, CurrentFlowE flow,
                                               kesl::CurrentConsumerBase* consumer) {
    // Takes no lock, so the caller must hold the mutex. Unlike registerCP(), this path also shows
    // the Init effect.
    return _registerLocked(id, flow, consumer, true);
}

zyl::ErrorE GeneralCPManager::_registerLocked(InternalId id, CurrentFlowE flow,
                                              kesl::CurrentConsumerBase* consumer, bool showInit) {
    // Checked before anything else happens, so a refused registration leaves the existing record
    // and its id reservation as they are.
    if (cps.count(id) != 0) {
        LOG_WARN("[GeneralCPManager] CP {} already registered", id.toString());
        return zyl::ErrorE::ItemAlreadyExists;
    }
    RegisteredCP record;
    record.id = id;
    record.currentFlow = flow;
    record.consumer = consumer;
    record.info.current_flow.set(flow);
    // Any flow other than AC, unknown included, gets the larger defaults of 150000 W maximum and
    // 50000 W default power.
    bool const ac = flow == CurrentFlowE::ac;
    record.config.charging_power_max.set(ac ? 22000u : 150000u);
    record.config.charging_power_default.set(ac ? 11000u : 50000u);
    record.config.charging_power_limit.set(ac ? 22000u : 150000u);
    record.info.charging_power_max.set(ac ? 22000u : 150000u);
    // Marks the id as used so that it is not drawn for another charge point; unregisterCP() and
    // removeCP() release it again.
    InternalId::reserve(id);
    // The local record has been moved from, so the steps below work on the one in the map.
    // References to map elements stay valid while other charge points come and go.
    RegisteredCP& stored = cps.emplace(id, std::move(record)).first->second;
    propagatePowerLimitToConsumer(stored);
    if (showInit) {
        detail::persistentEffect(stored, PersistentEffectE::Init);
    }
    LOG_INFO("[GeneralCPManager] Registered CP {} ({})", id.toString(), common::currentFlowToString(flow));
    return zyl::ErrorE::Ok;
}

void GeneralCPManager::propagatePowerLimitToConsumer(RegisteredCP& record) {
    if (record.consumer == nullptr) {
        return;
    }
    // The request is all or nothing. With a limit of 11000 W the consumer is asked for 11000 when
    // a vehicle is present, nothing pauses the charge point and charging is not done; a single
    // pause reason makes it 0. Call this again after changing the limit or one of these states.
    float power = 0.0f;
    if (record.emergencyPauseReasons.empty() && record.status.charging_state.value() != "charging_done" &&
        detail::vehiclePresent(record)) {
        power = static_cast<float>(record.config.charging_power_limit.value());
    }
    record.consumer->setRequestedPower(power);
}

void GeneralCPManager::unregisterCP(InternalId id) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        LOG_WARN("[GeneralCPManager] CP {} not found for unregistration", id.toString());
        return;
    }
    RegisteredCP& record = it->second;
    if (record.sessionActive) {
        // A session still running is closed through the handler for a stop event, so its
        // bookkeeping is finished while the record still exists.
        CPEventData event;
        event.event = CPEventE::ChargingStopped;
        event.internalId = id;
        event.session = record.session;
        handleChargingStopped(record, event);
    }
    // Needs the record, so it comes before the erase. After the erase `record` and `it` are
    // dangling, and only the id is used.
    detail::persistentEffect(record, PersistentEffectE::None);
    InternalId::release(id);
    cps.erase(it);
    LOG_INFO("[GeneralCPManager] Unregistered CP {}", id.toString());
}

zyl::ErrorE GeneralCPManager::removeCP(InternalId id, bool force) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        LOG_WARN("[GeneralCPManager] CP {} not found for removal", id.toString());
        return zyl::ErrorE::NotFound;
    }
    if (it->second.sessionActive) {
        // A refusal leaves the charge point and its session unchanged; with `force` the session is
        // ended first.
        if (!force) {
            LOG_WARN("[GeneralCPManager] Cannot remove CP {} - has active session", id.toString());
            return zyl::ErrorE::DeviceNotReadyForOperation;
        }
        // The record must still be in the map after this call, because `it` is used below to erase
        // it.
        endChargingSession(id);
    }
    addEvseTombstone(id);
    InternalId::release(id);
    cps.erase(it);
    LOG_INFO("[GeneralCPManager] Removed CP {}", id.toString());
    // Saving after the erase is what drops the entry from the stored section. The charge point is
    // gone from memory either way, so Ok is returned and a failed save appears in the log.
    configSave();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::updateCP(InternalId id, json const& data, PrivilegesE privilege) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        LOG_WARN("[GeneralCPManager] CP {} not found for update", id.toString());
        return zyl::ErrorE::NotFound;
    }
    LOG_INFO("[GeneralCPManager] Updating CP {} with privilege level {}", id.toString(),
             static_cast<uint32_t>(privilege));
    bool const developer = privilege == PrivilegesE::Developer;
    bool const privileged = developer || privilege == PrivilegesE::Service;

    // Every key this level may change is checked before any is applied.
    std::vector<UpdateKey const*> present;
    if (data.is_object()) {
        for (UpdateKey const& key : kUpdateKeys) {
            // Keys above the caller's level are skipped without an error and without a type check.
            // A User who sends "bus_address" gets Ok and no change.
            if ((key.privileged && !privileged) || (key.developer && !developer)) {
                continue;
            }
            auto value = data.find(key.name);
            if (value == data.end()) {
                continue;
            }
            if (!kindMatches(*value, key.kind)) {
                LOG_WARN("[GeneralCPManager] CP {} update rejected: invalid value for \"{}\"", id.toString(),
                         key.name);
                // One bad value rejects the whole request. Nothing has been applied yet, so the
                // record stays as it was.
                return zyl::ErrorE::ParserError;
            }
            present.push_back(&key);
        }
    }

    RegisteredCP& record = it->second;
    general::DeveloperConfig& config = record.config;
    // The limit is clamped to the maximum held before this request. With 22000 held, a request for
    // limit 30000 and maximum 32000 stores 22000 and 32000.
    uint32_t const maxBefore = config.charging_power_max.value();
    std::vector<char const*> changed;
    for (UpdateKey const* key : present) {
        json const& value = data.at(key->name);
        zyl::String const name(key->name);
        uint32_t number = 0;
        if (name == "name") {
            config.name.set(detail::fromStd(value.get_ref<std::string const&>()));
        } else if (name == "enable") {
            config.enable.set(value.get<bool>());
        } else if (name == "charging_power_limit") {
            numberToU32(value, number);
            config.charging_power_limit.set(std::min(number, maxBefore));
        } else if (name == "priority") {
            numberToU32(value, number);
            config.priority.set(number);
            // The priority is passed on here because propagatePowerLimitToConsumer() sends power
            // alone.
            if (record.consumer != nullptr) {
                record.consumer->setPriority(number);
            }
        } else if (name == "connector_id") {
            uint64_t connector = 0;
            if (!detail::unsignedInteger(value, connector) || connector > UINT32_MAX) {
                // An unusable number skips this key and the others still apply. The jump also
                // bypasses the list of changed keys, so the old value is not mirrored.
                continue;
            }
            config.connector_id.set(static_cast<uint32_t>(connector));
        } else if (name == "charging_power_max") {
            numberToU32(value, number);
            config.charging_power_max.set(number);
            // The static information holds its own copy, and userGetStatus() reports the maximum
            // from there.
            record.info.charging_power_max.set(number);
        } else if (name == "led_zone_index") {
            config.led_zone_index.set(kesl::parseLedZoneIndex(value));
        } else if (name == "manufacturer") {
            config.manufacturer.set(detail::fromStd(value.get_ref<std::string const&>()));
        } else if (name == "bus_address") {
            numberToU32(value, number);
            config.bus_address.set(number);
        }
        changed.push_back(key->name);
    }
    // The version moves on with each update that passes the checks, even when no known key was
    // present. It is listed as changed so that it reaches the vendor configuration too.
    config.sync_version.set(nextSyncVersion());
    changed.push_back("sync_version");
    mirrorChangedKeys(record, changed);
    propagatePowerLimitToConsumer(record);
    configSave();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::userGetConfig(InternalId id, general::UserConfig& out) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    RegisteredCP const& record = it->second;
    general::DeveloperConfig const& config = record.config;
    // Only part of `out` is filled. Members not set here, such as fee_currency, connector_id and
    // sync_version, keep what the caller had in them.
    out.name.set(config.name);
    out.enable.set(config.enable);
    out.charging_power_limit.set(config.charging_power_limit);
    out.priority.set(config.priority);
    out.price_per_kwh.set(config.price_per_kwh);
    out.fee.set(config.fee);
    out.link.set(config.link);
    out.manufacturer.set(config.manufacturer);
    out.model.set(config.model);
    out.outlet_type.set(config.outlet_type);
    out.outlet_standard.set(config.outlet_standard);
    CurrentFlowE const flow = record.info.current_flow.value();
    out.current_flow.set(common::currentFlowToString(flow));
    if (flow == CurrentFlowE::ac) {
        // The mode is derived and not read from the stored text: on AC a count of 1 gives
        // "1-phase" and any other count "3-phase". Every other flow reports "dc".
        out.charging_mode.set(zyl::String(config.phase_count.value() == 1 ? "1-phase" : "3-phase"));
    } else {
        out.charging_mode.set(zyl::String("dc"));
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::userSetConfig(InternalId id, general::UserConfig const& in) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    RegisteredCP& record = it->second;
    general::DeveloperConfig& config = record.config;
    // All of these members are taken from `in`, with no notion of an absent key. A caller changing
    // one setting should start from userGetConfig(), as a fresh UserConfig would clear the name
    // and set the limit to 22000 W.
    config.name.set(in.name);
    config.enable.set(in.enable);
    config.priority.set(in.priority);
    config.price_per_kwh.set(in.price_per_kwh);
    config.fee.set(in.fee);
    config.link.set(in.link);
    // A request for 30000 W with a maximum of 22000 W is stored as 22000 W.
    config.charging_power_limit.set(
        std::min(in.charging_power_limit.value(), config.charging_power_max.value()));
    if (record.consumer != nullptr) {
        record.consumer->setPriority(config.priority.value());
    }
    propagatePowerLimitToConsumer(record);
    // This list has to match the members set above. One left out would return to its old value
    // after a restart when a vendor configuration is saved.
    mirrorChangedKeys(record,
                      {"name", "enable", "priority", "price_per_kwh", "fee", "link", "charging_power_limit"});
    configSave();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::developerGetConfig(InternalId id, general::DeveloperConfig& out) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    out = it->second.config;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::developerSetConfig(InternalId id, general::DeveloperConfig const& in,
                                                 json const* extra) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    RegisteredCP& record = it->second;
    record.config = in;
    // Must follow the assignment above, which brings in the caller's version; the next one
    // replaces it.
    record.config.sync_version.set(nextSyncVersion());
    if (record.vendorConfig.is_object()) {
        json const serialized = record.config.serialize();
        for (char const* key : kMirroredKeys) {
            auto found = serialized.find(key);
            if (found != serialized.end()) {
                record.vendorConfig[key] = *found;
            }
        }
        // `extra` carries addressing keys that are copied straight into the vendor configuration
        // and bypass the configuration record.
        if (extra != nullptr && extra->is_object()) {
            auto evseId = extra->find("evse_id");
            if (evseId == extra->end()) {
                // "id" is consulted only when "evse_id" is absent. An "evse_id" that is present
                // but not an unsigned integer does not fall back to it.
                evseId = extra->find("id");
            }
            uint64_t number = 0;
            if (evseId != extra->end() && detail::unsignedInteger(*evseId, number)) {
                // Both keys receive the same value, so a reader of either one sees the same
                // number.
                record.vendorConfig["id"] = *evseId;
                record.vendorConfig["evse_id"] = *evseId;
            }
            auto channel = extra->find("rs485_channel_id");
            if (channel != extra->end() && detail::unsignedInteger(*channel, number)) {
                record.vendorConfig["rs485_channel_id"] = *channel;
            }
        }
    }
    propagatePowerLimitToConsumer(record);
    configSave();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::userGetInfo(InternalId id, general::GeneralInfo& out) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    out = it->second.info;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::userGetStatus(InternalId id, general::GeneralStatus& out) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return zyl::ErrorE::NotFound;
    }
    RegisteredCP const& record = it->second;
    // The corrections below change this copy alone. The stored status keeps its connection state,
    // so a fresh contact is enough to end a time-based offline report.
    out = record.status;
    out.internal_id.set(id);
    out.current_flow.set(record.currentFlow);
    out.price_per_kwh.set(record.config.price_per_kwh);
    out.fee.set(record.config.fee);
    out.connector_id.set(record.config.connector_id);

    general::GeneralStatus const& s = record.status;
    // The highest phase stands for the whole, and never less than 0: 16.0, 15.5 and 15.8 A give
    // 16.0.
    out.charging_current.set(
        std::max({0.0f, s.current_l1.value(), s.current_l2.value(), s.current_l3.value()}));
    out.charging_voltage.set(
        std::max({0.0f, s.voltage_l1.value(), s.voltage_l2.value(), s.voltage_l3.value()}));
    out.charging_power.set(s.active_power);
    out.charging_power_max.set(static_cast<float>(record.info.charging_power_max.value()));

    using common::ConnectionStateE;
    // A time of 0 means that no contact was recorded, and the stored connection state is kept.
    // Otherwise an age of 60000 ms still counts as in contact and 60001 ms gives offline.
    if (record.lastStatusUpdate.value() != 0 && out.connection_state.value() != ConnectionStateE::offline &&
        (zyl::time::getUpTime() - record.lastStatusUpdate).value() > 60000) {
        out.connection_state.set(ConnectionStateE::offline);
    }
    // Tested before charging, so a charge point that is not online reports unknown states even if
    // its last report said it was charging.
    if (out.connection_state.value() != ConnectionStateE::online) {
        out.charging_state.set(zyl::String("unknown"));
        out.vehicle_state.set(common::VehicleStateE::unknown);
    } else if (out.charging.value()) {
        // DC is decided first, since the phase count does not matter there. On other flows 1 or 2
        // phases give "charging_1f" and 3 give "charging_3f".
        char const* state = record.currentFlow == CurrentFlowE::dc  ? "charging_dc"
                            : record.config.phase_count.value() < 3 ? "charging_1f"
                                                                    : "charging_3f";
        out.charging_state.set(zyl::String(state));
    } else if (!(out.charging_state.value() == "charging_done" && detail::vehiclePresent(record))) {
        // A finished charge stays visible as "charging_done" while the vehicle is present. Every
        // other state without charging becomes "not_charging".
        out.charging_state.set(zyl::String("not_charging"));
    }
    return zyl::ErrorE::Ok;
}

json GeneralCPManager::vendorConfigJsonGet(InternalId id) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    // Returns a copy that stays usable after the lock is gone. An unknown id gives an empty object
    // and not an error.
    return it == cps.end() ? json::object() : it->second.vendorConfig;
}

zyl::ErrorE GeneralCPManager::updateVendorConfigsAndSave(
    std::vector<std::pair<InternalId, json>> const& updates) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    for (auto const& [id, update] : updates) {
        auto it = cps.find(id);
        if (it == cps.end()) {
            continue;
        }
        json& vendor = it->second.vendorConfig;
        // A charge point saved from its configuration record keeps that record's keys.
        if (!vendor.is_object() || vendor.empty()) {
            // From here on configSave() writes this object instead of the record, so it must start
            // out complete. Otherwise the saved entry would hold little more than the keys of the
            // update.
            vendor = it->second.config.serialize();
        }
        if (update.is_object()) {
            for (auto member = update.begin(); member != update.end(); ++member) {
                // Replaces the whole value of a key; nested objects are not merged.
                vendor[member.key()] = member.value();
            }
        }
    }
    return configSave();
}

std::vector<InternalId> GeneralCPManager::getIds() const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    std::vector<InternalId> ids;
    ids.reserve(cps.size());
    for (auto const& entry : cps) {
        ids.push_back(entry.first);
    }
    return ids;
}

CPList GeneralCPManager::list() const {
    zyl::SharedLockGuard lock(mutex);
    CPList result;
    for (auto const& [id, record] : cps) {
        result.items.push_back(CPListItem{id, record.currentFlow, record.config.manufacturer.value()});
    }
    return result;
}

std::vector<InternalId> GeneralCPManager::_connectorMapLocked() const {
    // Gives each charge point exactly one number from 1 to count, with number n at index n - 1.
    // Say ids 5 and 7 both ask for 2 and id 9 asks for 1. Id 9 gets 1, the clash makes 5 and 7
    // count as unset, and they take the free numbers 2 and 3, so the map is 9, 5, 7.
    size_t const count = cps.size();
    // Configured numbers in 1..count and how many charge points claim each.
    std::vector<unsigned int> claims(count + 1, 0);
    for (auto const& entry : cps) {
        uint32_t const configured = entry.second.config.connector_id.value();
        if (configured >= 1 && configured <= count) {
            ++claims[configured];
        }
    }
    std::vector<InternalId> map(count);
    std::vector<bool> taken(count + 1, false);
    std::vector<InternalId> unset;
    for (auto const& [id, record] : cps) {
        uint32_t const configured = record.config.connector_id.value();
        if (configured >= 1 && configured <= count && claims[configured] == 1) {
            map[configured - 1] = id;
            taken[configured] = true;
            // The problem is gone, so its memory is cleared and a later conflict is logged again.
            m_connectorWarnings.erase(id);
            continue;
        }
        unset.push_back(id);
        if (configured == 0) {
            m_connectorWarnings.erase(id);
            continue;
        }
        // The map is rebuilt on every query, so a warning is remembered and not repeated. The
        // count belongs to it because the range depends on it: number 4 is outside with 3 charge
        // points and inside with 4.
        std::pair<uint32_t, size_t> const warned(configured, count);
        auto it = m_connectorWarnings.find(id);
        if (it != m_connectorWarnings.end() && it->second == warned) {
            continue;
        }
        m_connectorWarnings[id] = warned;
        if (configured > count) {
            LOG_WARN("[GeneralCPManager] CP {}: connector_id {} is outside 1..{}; numbered as unset",
                     id.toString(), configured, count);
        } else {
            LOG_WARN("[GeneralCPManager] CP {}: connector_id {} is shared with another charge point; numbered "
                     "as unset",
                     id.toString(), configured);
        }
    }
    // Forgets charge points that are no longer registered. erase() returns the next iterator,
    // which keeps the loop valid while it removes entries.
    for (auto it = m_connectorWarnings.begin(); it != m_connectorWarnings.end();) {
        it = cps.count(it->first) == 0 ? m_connectorWarnings.erase(it) : std::next(it);
    }
    // The others take the free numbers in ascending id order (`cps` is ordered by id).
    size_t next = 1;
    for (InternalId const& id : unset) {
        // Cannot run past the end: there are as many free numbers as charge points left in
        // `unset`.
        while (taken[next]) {
            ++next;
        }
        map[next - 1] = id;
        taken[next] = true;
    }
    return map;
}

std::vector<InternalId> GeneralCPManager::connectorMap() const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return _connectorMapLocked();
}

zyl::Optional<InternalId> GeneralCPManager::findByConnectorId(unsigned int connectorId) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    // The range check guards the index below; with no charge points every number gives none.
    if (connectorId < 1 || connectorId > cps.size()) {
        return {};
    }
    return _connectorMapLocked()[connectorId - 1];
}

unsigned int GeneralCPManager::connectorIdOf(InternalId const& id) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return _connectorIdOfLocked(id);
}

unsigned int GeneralCPManager::_connectorIdOfLocked(InternalId const& id) const {
    if (cps.count(id) == 0) {
        // Connector numbers start at 1, so 0 is free to mean an unknown id.
        return 0;
    }
    std::vector<InternalId> const map = _connectorMapLocked();
    auto it = std::find(map.begin(), map.end(), id);
    return it == map.end() ? 0 : static_cast<unsigned int>(it - map.begin() + 1);
}

}  // namespace kesl::cp
