#include "kesl/coordination/topological_sync_stores.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

constexpr char const* kGroupSection = "group";
constexpr char const* kAutoAuthorizeOptIn = "sync_auto_authorize";
constexpr char const* kVersionsKey = "topological_sync_versions";

// ---- cards ----

std::vector<SyncRFIDCard> storedCards() {
    std::vector<kesl::rfid::RFIDCardData> stored;
    if (KESLDatabase::instance().getRFIDCardList(stored, 0, kesl::rfid::RFIDManager::MAX_CARDS) != zyl::ErrorE::Ok) {
        LOG_ERROR("TopologicalGroupSyncManager: Could not read the card store");
    }
    std::vector<SyncRFIDCard> cards;
    cards.reserve(stored.size());
    for (auto const& card : stored) {
        SyncRFIDCard out;
        out.uid = card.uid.value();
        out.name = card.name.value();
        out.addedAt = static_cast<uint64_t>(std::max<int64_t>(card.added_at.value(), 0));
        out.expireAt = static_cast<uint64_t>(std::max<int64_t>(card.expire_at.value(), 0));
        out.active = card.active.value();
        out.expires = card.expires.value();
        cards.push_back(std::move(out));
    }
    return cards;
}

bool applyCards(kesl::rfid::RFIDManager& manager, std::vector<SyncRFIDCard> const& cards, bool fullSync) {
    KESLDatabase& db = KESLDatabase::instance();
    std::vector<kesl::rfid::RFIDCardData> stored;
    if (db.getRFIDCardList(stored, 0, kesl::rfid::RFIDManager::MAX_CARDS) != zyl::ErrorE::Ok) {
        LOG_ERROR("TopologicalGroupSyncManager: Could not read the card store");
        return false;
    }
    std::map<std::string, kesl::rfid::RFIDCardData const*> byUid;
    for (auto const& card : stored) byUid[card.uid.value().c_str()] = &card;

    bool ok = true;
    std::set<std::string> received;
    for (SyncRFIDCard const& card : cards) {
        std::string const uid = card.uid.c_str();
        if (uid.empty()) {
            LOG_WARN("TopologicalGroupSyncManager: Skipping a card without uid");
            continue;
        }
        if (!received.insert(uid).second) continue;
        int64_t const expireAt = static_cast<int64_t>(card.expireAt);
        auto const it = byUid.find(uid);
        if (it != byUid.end()) {
            kesl::rfid::RFIDCardData const& have = *it->second;
            if (have.name.value() == card.name && have.expire_at.value() == expireAt &&
                have.active.value() == card.active && have.expires.value() == card.expires) {
                continue;
            }
            kesl::rfid::RFIDCardConfig edit;
            edit.name.set(card.name);
            edit.expire_at.set(expireAt);
            edit.active.set(card.active);
            edit.expires.set(card.expires);
            edit.sync_version.set(kesl::nextSyncVersion());
            ok = db.editRFIDCard(card.uid, edit) == zyl::ErrorE::Ok && ok;
            continue;
        }
        kesl::rfid::RFIDCardData add;
        add.uid.set(card.uid);
        add.name.set(card.name);
        add.added_at.set(static_cast<int64_t>(card.addedAt));
        add.expire_at.set(expireAt);
        add.active.set(card.active);
        add.expires.set(card.expires);
        kesl::cp::InternalId id;
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex());
        ok = manager._cardAdd(add, id) == zyl::ErrorE::Ok && ok;
    }
    if (fullSync) {
        for (auto const& [uid, card] : byUid) {
            if (received.count(uid) == 0) ok = manager.cardDelete(card->uid.value()) == zyl::ErrorE::Ok && ok;
        }
    }
    return ok;
}

// ---- timers ----

uint8_t dayMask(std::vector<uint32_t> const& days) {
    uint8_t mask = 0;
    for (uint32_t day : days) {
        if (day < 7) mask = static_cast<uint8_t>(mask | (1u << day));
    }
    return mask;
}

long minutesOf(zyl::time::TimeValue const& time) { return zyl::time::Mins(time).value(); }

// A window as the timer list keys it: start and stop minutes and the weekday bits.
struct Window {
    long start = 0;
    long stop = 0;
    uint8_t days = 0;
    bool operator==(Window const& o) const { return start == o.start && stop == o.stop && days == o.days; }
};

Window windowOf(kesl::AuthTimer const& timer) {
    return {minutesOf(timer.start_time), minutesOf(timer.stop_time), dayMask(timer.day_of_week)};
}

std::vector<SyncTimer> storedTimers() {
    std::vector<kesl::AuthTimer> list;
    {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        list = AuthTimerManager::m_authTimerList;
    }
    std::vector<SyncTimer> timers;
    for (kesl::AuthTimer const& timer : list) {
        Window const w = windowOf(timer);
        SyncTimer out;
        out.id = timer.internal_id.value().value();
        out.startHour = static_cast<uint32_t>(w.start / 60);
        out.startMinute = static_cast<uint32_t>(w.start % 60);
        out.stopHour = static_cast<uint32_t>(w.stop / 60);
        out.stopMinute = static_cast<uint32_t>(w.stop % 60);
        out.dayOfWeek = w.days;
        out.enable = timer.enable.value();
        out.name = timer.name.value();
        timers.push_back(out);
    }
    return timers;
}

bool validWindow(SyncTimer const& timer) {
    auto fits = [](uint32_t hour, uint32_t minute) { return minute < 60 && hour * 60 + minute <= 24 * 60; };
    return fits(timer.startHour, timer.startMinute) && fits(timer.stopHour, timer.stopMinute) &&
           (timer.dayOfWeek & 0x80u) == 0;
}

bool applyTimers(std::vector<SyncTimer> const& timers, bool fullSync) {
    std::vector<kesl::AuthTimer> local;
    {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        local = AuthTimerManager::m_authTimerList;
    }
    std::vector<bool> matched(local.size(), false);
    bool ok = true;
    for (SyncTimer const& timer : timers) {
        if (!validWindow(timer)) {
            LOG_WARN("TopologicalGroupSyncManager: Skipping timer {} with an invalid window", timer.id);
            continue;
        }
        Window const want{static_cast<long>(timer.startHour * 60 + timer.startMinute),
                          static_cast<long>(timer.stopHour * 60 + timer.stopMinute), timer.dayOfWeek};
        size_t i = 0;
        while (i < local.size() && (matched[i] || !(windowOf(local[i]) == want))) ++i;
        if (i < local.size()) {
            matched[i] = true;
            if (local[i].enable.value() != timer.enable || !(local[i].name.value() == timer.name)) {
                kesl::AuthTimer edited = local[i];
                edited.enable.set(timer.enable);
                edited.name.set(timer.name);
                ok = AuthTimerManager::editAuthTimer(edited) == zyl::ErrorE::Ok && ok;
            }
            continue;
        }
        kesl::AuthTimer add;
        add.start_time = zyl::time::Mins(want.start);
        add.stop_time = zyl::time::Mins(want.stop);
        for (uint32_t day = 0; day < 7; ++day) {
            if ((want.days & (1u << day)) != 0) add.day_of_week.push_back(day);
        }
        add.schedule_changed = true;
        add.enable.set(timer.enable);
        add.name.set(timer.name);
        kesl::cp::InternalId id;
        ok = AuthTimerManager::addAuthTimer(add, id) == zyl::ErrorE::Ok && ok;
    }
    if (fullSync) {
        for (size_t i = 0; i < local.size(); ++i) {
            if (!matched[i]) ok = AuthTimerManager::deleteAuthTimer(local[i].internal_id.value()) == zyl::ErrorE::Ok && ok;
        }
    }
    return ok;
}

// ---- LED colours ----

SyncLEDConfig storedLEDConfig(kesl::LEDStripManager& leds) {
    kesl::LEDStripConfigGet const current = leds.get();
    SyncLEDConfig out;
    for (kesl::LEDColorInfo const& info : kesl::ledColorTable()) {
        zyl::color::RGB const rgb = current.common.color(info.state).color.value();
        SyncLEDColor color;
        color.state = info.key;
        color.r = rgb.r;
        color.g = rgb.g;
        color.b = rgb.b;
        out.colors.push_back(color);
    }
    out.brightnessMax = static_cast<uint8_t>(std::min<uint32_t>(current.common.brightness_max.value(), 255));
    out.brightnessAuto = current.common.brightness_auto.value();
    return out;
}

bool applyLEDConfig(kesl::LEDStripManager& leds, SyncLEDConfig const& config) {
    kesl::LEDStripConfigGet current = leds.get();
    bool changed = false;
    for (SyncLEDColor const& color : config.colors) {
        auto const& table = kesl::ledColorTable();
        auto const it = std::find_if(table.begin(), table.end(),
                                     [&color](kesl::LEDColorInfo const& info) { return color.state == info.key; });
        if (it == table.end()) {
            LOG_WARN("TopologicalGroupSyncManager: Skipping the colour of unknown LED state \"{}\"", color.state);
            continue;
        }
        zyl::color::RGB const rgb(color.r, color.g, color.b);
        auto& pair = current.common.color(it->state);
        if (pair.color.value() != rgb) {
            pair.color.set(rgb);
            changed = true;
        }
    }
    if (config.brightnessMax > 100) {
        LOG_WARN("TopologicalGroupSyncManager: Skipping LED brightness {} above 100", config.brightnessMax);
    } else if (current.common.brightness_max.value() != config.brightnessMax) {
        current.common.brightness_max.set(config.brightnessMax);
        changed = true;
    }
    if (current.common.brightness_auto.value() != config.brightnessAuto) {
        current.common.brightness_auto.set(config.brightnessAuto);
        changed = true;
    }
    if (!changed) return true;
    kesl::LEDStripConfigSet set{current.strips, current.common};
    return leds.set(set) == zyl::ErrorE::Ok;
}

// ---- device config ----

bool autoAuthorizeOptIn() {
    json const group = ConfigManager::instance().getSection(kGroupSection);
    return group.is_object() && config::safeGetBool(group, kAutoAuthorizeOptIn, false);
}

SyncDeviceConfig storedDeviceConfig(kesl::DeviceManager& device) {
    kesl::DeviceConfig const config = device.deviceGet().config;
    SyncDeviceConfig out;
    out.autoAuthorize = config.auto_authorize.value();
    out.chargingStrategy = kesl::device::chargingStrategyToString(config.charging_strategy.value());
    out.phaseCount = config.input_phase_count.value();
    out.gridVoltage = static_cast<uint32_t>(std::lround(config.nominal_voltage.value()));
    return out;
}

// The received settings over `config`; false when nothing changes.
bool mergeDeviceConfig(SyncDeviceConfig const& in, bool takeAutoAuthorize, kesl::DeviceConfig& config) {
    bool changed = false;
    if (!in.chargingStrategy.empty()) {
        auto const strategy = kesl::device::stringToChargingStrategy(in.chargingStrategy);
        if (strategy != kesl::device::ChargingStrategyE::unknown && strategy != config.charging_strategy.value()) {
            config.charging_strategy.set(strategy);
            changed = true;
        }
    }
    if ((in.phaseCount == 1 || in.phaseCount == 3) && in.phaseCount != config.input_phase_count.value()) {
        config.input_phase_count.set(in.phaseCount);
        changed = true;
    }
    if (in.gridVoltage > 0 && std::lround(config.nominal_voltage.value()) != static_cast<long>(in.gridVoltage)) {
        config.nominal_voltage.set(static_cast<float>(in.gridVoltage));
        changed = true;
    }
    if (takeAutoAuthorize && in.autoAuthorize != config.auto_authorize.value()) {
        config.auto_authorize.set(in.autoAuthorize);
        changed = true;
    }
    return changed;
}

bool applyDeviceConfig(kesl::DeviceManager& device, SyncDeviceConfig const& in) {
    bool const optIn = autoAuthorizeOptIn();
    kesl::DeviceConfig current = device.deviceGet().config;
    if (!optIn && in.autoAuthorize != current.auto_authorize.value()) {
        LOG_WARN("TopologicalGroupSyncManager: Not taking auto_authorize {} from the group: \"{}\".\"{}\" is off",
                 in.autoAuthorize, kGroupSection, kAutoAuthorizeOptIn);
    }
    if (!in.chargingStrategy.empty() &&
        kesl::device::stringToChargingStrategy(in.chargingStrategy) == kesl::device::ChargingStrategyE::unknown) {
        LOG_WARN("TopologicalGroupSyncManager: Skipping unknown charging strategy \"{}\"", in.chargingStrategy);
    }
    if (!mergeDeviceConfig(in, optIn, current)) return true;
    return device.editConfig([&in, optIn](kesl::DeviceConfig& config) { mergeDeviceConfig(in, optIn, config); }) ==
           zyl::ErrorE::Ok;
}

// ---- versions ----

void saveVersion(SyncDataTypeE type, uint64_t version) {
    ConfigManager& config = ConfigManager::instance();
    if (!config.initialized()) return;
    {
        ConfigManager::Section section = config.section(kGroupSection);
        if (!section->is_object()) *section = json::object();
        json& versions = (*section)[kVersionsKey];
        if (!versions.is_object()) versions = json::object();
        versions[syncDataTypeToString(type).c_str()] = version;
    }
    if (config.saveIfDirty() != zyl::ErrorE::Ok) LOG_WARN("TopologicalGroupSyncManager: Sync versions could not be saved");
}

void restoreVersions(TopologicalGroupSyncManager& manager) {
    json const group = ConfigManager::instance().getSection(kGroupSection);
    if (!group.is_object()) return;
    auto const versions = group.find(kVersionsKey);
    if (versions == group.end() || !versions->is_object()) return;
    for (auto const& [name, value] : versions->items()) {
        SyncDataTypeE const type = stringToSyncDataType(name.c_str());
        if (type == SyncDataTypeE::NONE || type == SyncDataTypeE::ALL || !value.is_number_unsigned()) continue;
        manager.restoreVersion(type, value.get<uint64_t>());
    }
}

// ---- receiving ----

// The payload key of the message's type is there with the kind the sender always writes.
bool payloadPresent(json const& message, SyncDataTypeE type) {
    char const* key = syncPayloadKey(type);
    if (key == nullptr) return true;
    auto const it = message.find(key);
    if (it == message.end()) return false;
    bool const array = type == SyncDataTypeE::RFID_CARDS || type == SyncDataTypeE::TIMERS;
    return array ? it->is_array() : it->is_object();
}

}  // namespace

void registerTopologicalSyncStores(TopologicalGroupSyncManager& manager, TopologicalSyncStores const& stores) {
    if (kesl::rfid::RFIDManager* cards = stores.cards) {
        manager.setRFIDCardsProvider([] { return storedCards(); });
        manager.setRFIDCardsApplier([cards](std::vector<SyncRFIDCard> const& list, bool fullSync) {
            return applyCards(*cards, list, fullSync);
        });
    }
    if (stores.timers) {
        manager.setTimersProvider([] { return storedTimers(); });
        manager.setTimersApplier([](std::vector<SyncTimer> const& list, bool fullSync) { return applyTimers(list, fullSync); });
    }
    if (kesl::LEDStripManager* leds = stores.leds) {
        manager.setLEDConfigProvider([leds] { return storedLEDConfig(*leds); });
        manager.setLEDConfigApplier([leds](SyncLEDConfig const& config) { return applyLEDConfig(*leds, config); });
    }
    if (kesl::DeviceManager* device = stores.device) {
        manager.setDeviceConfigProvider([device] { return storedDeviceConfig(*device); });
        manager.setDeviceConfigApplier([device](SyncDeviceConfig const& config) { return applyDeviceConfig(*device, config); });
    }
}

void persistTopologicalSyncVersions(TopologicalGroupSyncManager& manager) {
    restoreVersions(manager);
    manager.setVersionSaver([](SyncDataTypeE type, uint64_t version) { saveVersion(type, version); });
}

void attachTopologicalSyncReceivers(StationCoordinationService& service, TopologicalGroupSyncManager& manager) {
    service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_REQUEST, [&service, &manager](json const& in,
                                                                                          zyl::String const&) {
        TopologicalSyncRequestMessage message;
        if (!message.deserialize(in)) {
            logUnreadable(message, "topological sync request");
            return false;
        }
        if (message.topologicalGroupId != service.topologicalGroupId()) return false;
        LOG_DEBUG("StationCoordinationService: Received sync request from {}", message.stationId);
        manager.handleSyncRequest(message, message.stationId);
        return true;
    });
    service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_DATA, [&service, &manager](json const& in,
                                                                                       zyl::String const&) {
        TopologicalSyncDataMessage message;
        if (!message.deserialize(in) || !payloadPresent(in, message.dataType)) {
            logUnreadable(message, "topological sync data");
            return false;
        }
        if (message.topologicalGroupId != service.topologicalGroupId()) return false;
        LOG_DEBUG("StationCoordinationService: Received sync data ({}) from {}", syncDataTypeToString(message.dataType),
                  message.stationId);
        manager.handleSyncData(message, message.stationId);
        return true;
    });
}

void initializeTopologicalSync(StationCoordinationService& service, zyl::String const& stationId,
                               uint64_t topologicalGroupId) {
    TopologicalGroupSyncManager& manager = TopologicalGroupSyncManager::instance();
    manager.setCoordinationService(&service);
    manager.setStationId(stationId);
    manager.setTopologicalGroupId(topologicalGroupId);
    LOG_INFO("TopologicalGroupSyncManager initialized for group {}", topologicalGroupId);
    TopologicalSyncStores stores;
    stores.cards = &kesl::rfid::RFIDManager::instance();
    stores.timers = true;
    stores.leds = kesl::LEDStripManager::instance();
    stores.device = &kesl::DeviceManager::instance();
    registerTopologicalSyncStores(manager, stores);
    persistTopologicalSyncVersions(manager);
    attachTopologicalSyncReceivers(service, manager);
}

}  // namespace kesl::coordination
