// The device manager's cloud data documents: the full document and the delta document.

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_device/data_document.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"

namespace kesl {

using nlohmann::json;

namespace {

// Sent as "age_max_sec" with the charging history of both documents. It is only announced here: no
// record is filtered by its age in this code.
constexpr uint64_t kChargingRecordAgeMaxSec = 63072000;  // 730 days
// Bounds the card query of one delta, so a large card import is spread over several documents
// instead of growing a single one.
constexpr size_t kDeltaCardLimit = 32;

// The entity types with a full-sync flag, a tombstone section and a per-type version, in
// document order; indexed like the device manager's tombstone lists.
constexpr char const* kTypeKeys[DeviceManager::TombstoneKinds] = {"evse", "timer", "rfid_card", "energymeter",
                                                                   "rfid_card_reader"};

// Passes the length explicitly, so the copy does not depend on a terminating zero and a value with
// an embedded zero byte is not cut short.
json text(zyl::String const& value) { return json(std::string(value.c_str(), value.length())); }

// Joins a type key and a suffix into a top-level key of the document: "rfid_card" and
// "_tombstones" give "rfid_card_tombstones".
std::string key(char const* type, char const* suffix) { return std::string(type) + suffix; }

// Whether an item of version `version` goes into the full document, given the server's version
// `server` of its type. A server version above the device's (the device counter wrapped) means
// the server's copy of the type cannot be compared: everything of it goes out.
bool selected(ServerSyncVersions const& selection, uint64_t server, uint64_t deviceVersion, uint64_t version) {
    // Zero counts as "the server has nothing of this type", so everything goes out. With the
    // server at 5 and the device at 9, an item of version 6 is sent and one of version 5 is not,
    // because the comparison is strict. With the server at 12 and the device at 9, both are sent.
    if (!selection.valid || server == 0 || server > deviceVersion) return true;
    return server < version;
}

// Bridges the named fields of the selection and the loops that run over an index. The cases have
// to stay in step with kTypeKeys: a new type without its own case would fall into the default and
// be compared with the version of the card readers.
uint64_t serverVersion(ServerSyncVersions const& selection, size_t kind) {
    switch (kind) {
        case DeviceManager::Evse: return selection.evse;
        case DeviceManager::Timer: return selection.timer;
        case DeviceManager::RfidCard: return selection.rfid_card;
        case DeviceManager::Energymeter: return selection.energymeter;
        default: return selection.rfid_card_reader;
    }
}

json strategySupport(char const* strategy, device::ChargingStrategySupportE support) {
    // Both unavailable states give the same reason text. Any other state gives an explicit null,
    // so the "reason" key is present in every entry.
    bool const unavailable = support == device::ChargingStrategySupportE::no_energy_meter ||
                             support == device::ChargingStrategySupportE::not_supported;
    return {{"strategy", strategy},
            {"support", text(device::chargingStrategySupportToString(support))},
            {"reason", unavailable ? json("main_energymeter_not_available") : json(nullptr)}};
}

json strategySupportList(DeviceGet const& device) {
    // Normal and eco depend only on whether a main energy meter is configured, not on whether that
    // meter currently answers. Boost does not follow this rule and takes its support from the
    // device info.
    device::ChargingStrategySupportE const withMeter = device.config.main_energymeter_internal_id.value().hasValue()
                                                           ? device::ChargingStrategySupportE::supported
                                                           : device::ChargingStrategySupportE::no_energy_meter;
    return json::array({strategySupport("normal", withMeter), strategySupport("eco", withMeter),
                        strategySupport("boost", device.info.boost_support.value())});
}

// Shared by both documents. A delta therefore carries the whole group even when a single member
// changed, and a key added here appears in both. The reactivation time is built from the
// deactivate flag together with the stored timestamp, so the two have to be passed as a pair.
json chargingGroup(DeviceConfig const& c) {
    return {{"strategy", text(device::chargingStrategyToString(c.charging_strategy.value()))},
            {"charging_power_user_max_w", c.charging_power_user_max_w.value()},
            {"auto_authorize", c.auto_authorize.value()},
            {"deactivate", c.deactivate.value()},
            {"reactivate_at_utc",
             reactivateAtUtcJSON(c.deactivate.value(), static_cast<long>(c.reactivation_timestamp.value()))}};
}

// Shared by both documents like the charging group. The phase count leaves as text while the two
// breaker limits stay numbers.
json electricalGroup(DeviceConfig const& c) {
    return {{"main_circuit_breaker_current_max_a", c.main_circuit_breaker_current_max.value()},
            {"charger_circuit_breaker_current_max_a", c.charger_circuit_breaker_current_max.value()},
            {"input_phase_count", text(device::phaseCountToString(c.input_phase_count.value()))}};
}

// Builds the grouped form for the full document, starting from the two groups a delta also uses
// and adding the members that only a full document carries. Some fields of DeviceConfig have no
// key here, among them operator_name, deactivated_temporarily, main_energymeter_internal_id and
// led_zone_index, so a new field does not reach the cloud until it is added by hand.
json configSection(DeviceConfig const& c) {
    json charging = chargingGroup(c);
    charging["restore"] = c.charging_restoration.value();
    charging["max_restoration_downtime_sec"] = c.charging_restoration_max_downtime_sec.value();
    json electrical = electricalGroup(c);
    // The float is widened to double, so a value without an exact binary form shows its rounding:
    // 230.1 stored as a float goes out as about 230.100006.
    electrical["nominal_voltage"] = static_cast<double>(c.nominal_voltage.value());
    auto const& l = c.location;
    auto const& o = c.station_operator;
    auto const& p = c.service_provider;
    return {{"custom_name", text(c.custom_name.value())},
            {"charging", std::move(charging)},
            {"electrical_parameters", std::move(electrical)},
            {"restrictions",
             {{"restrict_charging_on_energymeter_connection_loss",
               c.restrict_charging_on_energymeter_connection_loss.value()},
              {"restrict_charging_on_electrical_network_anomaly_detection",
               c.restrict_charging_on_electrical_network_anomaly_detection.value()},
              {"restrict_charging_on_server_connection_loss", c.restrict_charging_on_ocpp_connection_loss.value()},
              {"ocpp_connection_loss_deauth_delay_sec", c.ocpp_connection_loss_deauth_delay_sec.value()},
              {"ocpp_connection_loss_action", text(c.ocpp_connection_loss_action.value())}}},
            {"log_level", text(c.log_level.value())},
            {"location",
             {{"timezone_gmt", l.timezone_gmt.value()},
              {"address", text(l.address.value())},
              {"city", text(l.city.value())},
              {"postal_code", text(l.postal_code.value())},
              {"country", text(l.country.value())},
              {"latitude", l.latitude.value()},
              {"longitude", l.longitude.value()}}},
            {"station_operator",
             {{"company_name", text(o.company_name.value())},
              {"address", text(o.address.value())},
              {"phone", text(o.phone.value())},
              {"email", text(o.email.value())},
              {"website", text(o.website.value())},
              {"registration_id", text(o.registration_id.value())},
              {"vat_id", text(o.vat_id.value())}}},
            {"service_provider",
             {{"company_name", text(p.company_name.value())},
              {"address", text(p.address.value())},
              {"phone", text(p.phone.value())},
              {"email", text(p.email.value())},
              {"website", text(p.website.value())}}}};
}

// The stored "led"."night_mode"; a member that is missing or of the wrong kind gives its default.
json nightMode() {
    // Stays an empty object when the section or its "night_mode" is missing or not an object.
    // Every lookup below then misses and yields its default, so no separate path is needed for an
    // unconfigured station.
    json stored = json::object();
    {
        // The section handle lives only for this block. The values are read from the copy
        // afterwards, without holding on to the configuration.
        ConfigManager::ConstSection led = ConfigManager::instance().sectionConst("led");
        if (led->is_object()) {
            auto const it = led->find("night_mode");
            if (it != led->end() && it->is_object()) stored = *it;
        }
    }
    // Only a real boolean true counts. A missing member, a number 1 or a string "true" all give
    // false.
    auto const flag = [&](char const* name) {
        auto const it = stored.find(name);
        return it != stored.end() && it->is_boolean() && it->get<bool>();
    };
    // Integers are narrowed to 32 bits and wrap, while fractions are cut towards zero: 22.9 gives
    // 22. A float outside the 32-bit range gives the fallback.
    auto const number = [&](char const* name, int32_t fallback) {
        auto const it = stored.find(name);
        if (it == stored.end() || !it->is_number()) return fallback;
        if (!it->is_number_float()) return static_cast<int32_t>(it->get<int64_t>());
        double const value = it->get<double>();
        // The range test has to come before the cast, because converting an out-of-range double to
        // an integer is undefined. The bounds are one beyond the limits and exclusive since the
        // cast truncates: -2147483648.5 still becomes -2147483648. A NaN fails both comparisons
        // and gives the fallback.
        return value > -2147483649.0 && value < 2147483648.0 ? static_cast<int32_t>(value) : fallback;
    };
    // hour × 60 + minute in signed 32-bit arithmetic (wrapping), written unsigned.
    auto const minutes = [&](char const* hour, int32_t hourDefault, char const* minute) {
        // Hour 22 and minute 30 give 1350. The unsigned casts make the wrapping well defined,
        // which signed overflow would not be: an hour of -1 gives 4294967236. Neither the hour nor
        // the minute is checked against the clock.
        return static_cast<uint32_t>(number(hour, hourDefault)) * 60u + static_cast<uint32_t>(number(minute, 0));
    };
    // Without any stored setting this gives disabled, brightness 20, start 1320 and end 360. The
    // start is then above the end, so a reader of the document must not assume an ascending
    // interval. A negative brightness would wrap to a large unsigned number.
    return {{"enabled", flag("enabled")},
            {"brightness", static_cast<uint32_t>(number("brightness", 20))},
            {"start_min", minutes("start_hour", 22, "start_minute")},
            {"end_min", minutes("end_hour", 6, "end_minute")},
            {"auto_sunset", flag("auto_sunset")}};
}

// Red 255, green 128 and blue 0 give "ff8000", without a leading hash sign.
json colorText(zyl::color::RGB const& color) {
    // Six hex digits and the terminating zero. A channel that needed more than two digits would be
    // cut off by snprintf, not written past the end.
    char buffer[7];
    std::snprintf(buffer, sizeof buffer, "%02x%02x%02x", color.r, color.g, color.b);
    return buffer;
}

// Combines two sources: maximum brightness and colours come from one copy of the strip manager's
// settings, the night mode from the stored configuration. The section has no version of its own
// and carries the device's.
json ledSection(uint64_t syncVersion) {
    LEDStripConfigGet const leds = LEDStripManager::instance()->get();
    // Ties each document key to a colour role. The keys land directly in "config" beside
    // "brightness_max" and "night_mode", so a key added here must not repeat one of those, or it
    // would overwrite it.
    static constexpr std::pair<char const*, LEDColorE> kRoles[] = {
        {"color_init", LEDColorE::Init},
        {"color_auth_required", LEDColorE::AuthorizationRequired},
        {"color_auth_not_required", LEDColorE::AuthorizationNotRequired},
        {"color_charging", LEDColorE::Charging},
        {"color_charging_done", LEDColorE::ChargingDone},
        {"color_ev_connected", LEDColorE::VehicleConnected},
        {"color_cannot_authorize_error", LEDColorE::CannotAuthorizeError},
        {"color_rfid_rejected", LEDColorE::RFIDRejected},
        {"color_rfid_accepted", LEDColorE::RFIDAccepted},
        {"color_general_error", LEDColorE::GeneralError},
        {"color_energymeter_offline", LEDColorE::EnergymeterOffline},
        {"color_rfid_reader_offline", LEDColorE::RFIDReaderOffline},
        {"color_timer_idle", LEDColorE::TimerIdle},
        {"color_insufficient_power", LEDColorE::InsufficientCurrent},
    };
    json config = {{"brightness_max", leds.common.brightness_max.value()}, {"night_mode", nightMode()}};
    for (auto const& [name, role] : kRoles) config[name] = colorText(leds.common.color(role).color.value());
    return {{"sync_version", syncVersion}, {"config", std::move(config)}};
}

// The common frame of the history in both documents. A full document passes an empty array, a
// delta passes the unsent records.
json chargingHistory(uint64_t syncVersion, json records) {
    return {{"sync_version", syncVersion},
            {"config", {{"age_max_sec", kChargingRecordAgeMaxSec}}},
            {"records", std::move(records)}};
}

// The returned copy is made before the guard releases the lock, so callers can walk it without
// locking. Unlike the copying in the delta, this leaves the change flags of the shared list alone.
std::vector<AuthTimer> copyTimers() {
    zyl::LockGuard<zyl::Mutex> lock(AuthTimerManager::m_lock);
    return AuthTimerManager::m_authTimerList;
}

}  // namespace

// Collects copies from every manager first, then writes the sections. The selection thins out the
// configuration and the items of each type; info, status, LED settings, tombstones and the newest
// versions go out regardless. Item arrays are written even when empty, unlike in a delta. No
// change flag is cleared here, so building a full document does not take anything away from the
// next delta.
json DeviceManager::getDataJSON(ServerSyncVersions const& selection) const {
    // Only the sync version and the tombstone lists are one snapshot.
    uint64_t syncVersion = 0;
    std::array<TombstoneList, TombstoneKinds> tombstones;
    {
        // The lock covers just these two copies and is released before the other managers are
        // called, so their locks are not taken while this one is held.
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        syncVersion = m_syncVersion;
        tombstones = m_tombstones;
    }
    DeviceGet const device = deviceGet();
    std::vector<EnergymeterGet> const meters = EnergymeterManager::instance().get();
    std::vector<rfid::RFIDCardData> cards;
    {
        rfid::RFIDManager& rfid = rfid::RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(rfid.mutex());
        // Offset 0 with the largest 32-bit count asks for the whole list. A failure is only logged
        // and the document is still built, so a database error does not hold back the other
        // sections.
        if (KESLDatabase::instance().getRFIDCardList(cards, 0, 4294967295ul) != zyl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Failed to get RFID card list for data sync");
        }
    }
    std::vector<AuthTimer> const timers = copyTimers();
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();

    // Fixes the device version for the whole document: every section is judged against the version
    // copied at the start, even if the counter moves on meanwhile.
    auto const pick = [&](uint64_t server, uint64_t version) {
        return selected(selection, server, syncVersion, version);
    };

    json out = json::object();
    out["update_scope"] = "full";
    out["sync_version"] = syncVersion;

    // Both limits stay 0 when there is no charge point, so 0 in the document can also mean that
    // none is registered.
    uint32_t powerMax = 0;
    uint32_t powerMin = 0;
    {
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        for (auto const& entry : cps.cps) powerMax = std::max(powerMax, entry.second.info.charging_power_max.value());
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        // The first charge point has to set the minimum. Starting from 0 would keep it there: 1400
        // and 4200 must give 1400, but min(0, 1400) is 0.
        bool first = true;
        for (auto const& entry : cps.cps) {
            uint32_t const value = entry.second.info.charging_power_min.value();
            powerMin = first ? value : std::min(powerMin, value);
            first = false;
        }
    }
    DeviceInfo const& info = device.info;
    // The firmware version is passed as a C string of a temporary. That holds because json copies
    // the characters before the temporary ends with the statement. Here "timer_max_count" comes
    // from the timer manager's constant, while a delta takes it from the device info.
    out["info"] = {{"serial_number", text(info.serial_number.value())},
                   {"firmware_version", info.fw_version.value().toString().c_str()},
                   {"hardware_configuration", text(info.hw_config.value())},
                   {"rpi_serial", text(info.rpi_serial.value())},
                   {"model", text(device::deviceModelToString(info.model.value()))},
                   {"platform", text(info.platform.value())},
                   {"update_channel", text(info.update_channel.value())},
                   {"manufacturer", "KESL tech s.r.o."},
                   {"charging_strategy_support", strategySupportList(device)},
                   {"connector_charging_power_max_w", powerMax},
                   {"connector_charging_power_min_w", powerMin},
                   {"timer_max_count", AuthTimerManager::kMaxTimers},
                   {"rfid_card_max_count", 65535}};

    // The configuration has no separate version and is compared by the device's: with the device
    // at 9, a server at 8 gets it and a server at 9 does not. A change of any kind that raises the
    // device's version therefore sends the configuration again. When it is not selected, the key
    // is absent, not empty.
    if (pick(selection.config, syncVersion)) out["config"] = configSection(device.config);
    out["status"] = {{"runtime_s", static_cast<int64_t>(zyl::time::Sec(device.status.runtime.value()).value())},
                     {"status", text(device::deviceStateToString(device.status.state.value()))}};

    json evse = json::array();
    for (cp::InternalId const& id : cps.getIds()) {
        cp::general::DeveloperConfig config;
        cp::general::GeneralStatus status;
        // The ids are a separate list from the lookups, so a charge point may no longer be found.
        // It is then left out without failing the document.
        if (cps.developerGetConfig(id, config) != zyl::ErrorE::Ok) continue;
        if (cps.userGetStatus(id, status) != zyl::ErrorE::Ok) continue;
        cp::general::GeneralInfo const cpInfo = document::registeredInfo(cps, id);
        if (pick(selection.evse, config.sync_version.value())) {
            evse.push_back(document::evseEntry(id, config, status, cpInfo));
        }
    }
    out["evse"] = std::move(evse);

    json timerList = json::array();
    for (AuthTimer const& timer : timers) {
        if (pick(selection.timer, timer.sync_version.value())) timerList.push_back(document::timerEntry(timer));
    }
    out["timers"] = std::move(timerList);

    json cardList = json::array();
    for (rfid::RFIDCardData const& card : cards) {
        if (pick(selection.rfid_card, card.sync_version.value())) cardList.push_back(document::cardEntry(card));
    }
    out["rfid_cards"] = std::move(cardList);

    json meterList = json::array();
    for (EnergymeterGet const& meter : meters) {
        if (pick(selection.energymeter, meter.config.sync_version.value())) {
            meterList.push_back(document::meterEntry(meter));
        }
    }
    out["energymeters"] = std::move(meterList);

    for (size_t kind = 0; kind < TombstoneKinds; ++kind) {
        uint64_t const server = serverVersion(selection, kind);
        TombstoneList const& list = tombstones[kind];
        // The flag is written in two cases, given a usable server version: that version is above
        // the device's, or the type has tombstones newer than it. With the device at 9 and
        // tombstones at 7, a server at 12 or at 5 gets the flag and a server at 8 does not.
        // Otherwise the key is absent instead of false.
        if (selection.valid && server != 0 &&
            (syncVersion < server || (!list.list.empty() && list.sync_version > server))) {
            out[key(kTypeKeys[kind], "_full_sync")] = true;
        }
    }
    for (size_t kind = 0; kind < TombstoneKinds; ++kind) {
        // Tombstones are not filtered by the selection: a list that has entries goes out whole,
        // whatever version the server reported.
        if (!tombstones[kind].list.empty()) {
            out[key(kTypeKeys[kind], "_tombstones")] = tombstones[kind].serialize("internal_id");
        }
    }

    rfid::RFIDManager& rfid = rfid::RFIDManager::instance();
    rfid::RFIDManagerStatus const readerStatus = rfid.status();
    rfid::RFIDManagerConfig const readerConfig = rfid.config();
    json readers = json::array();
    for (size_t i = 0; i < readerConfig.readers_config.size(); ++i) {
        rfid::RFIDConfig const& reader = readerConfig.readers_config[i];
        if (!pick(selection.rfid_card_reader, reader.sync_version.value())) continue;
        // Status and configuration are matched by position and fetched by two calls, so the status
        // list can be shorter. Such a reader is still listed, with a null status. The pointer
        // refers into readerStatus, which must outlive the entry's construction.
        rfid::RFIDStatus const* status =
            i < readerStatus.rfid_status_list.size() ? &readerStatus.rfid_status_list[i] : nullptr;
        readers.push_back(document::readerEntry(reader, status));
    }
    out["rfid_card_readers"] = std::move(readers);

    out["led"] = ledSection(syncVersion);

    // Newest version of each type, over every item whatever the selection.
    std::array<uint64_t, TombstoneKinds> newest{};
    // Starts from the tombstone version so that deletions count too: tombstones at 8 and remaining
    // items at 5 and 6 give 8. Taking the items alone would give 6.
    for (size_t kind = 0; kind < TombstoneKinds; ++kind) newest[kind] = tombstones[kind].sync_version;
    for (cp::InternalId const& id : cps.getIds()) {
        cp::general::DeveloperConfig config;
        if (cps.developerGetConfig(id, config) == zyl::ErrorE::Ok) {
            newest[Evse] = std::max(newest[Evse], config.sync_version.value());
        }
    }
    for (AuthTimer const& timer : timers) newest[Timer] = std::max(newest[Timer], timer.sync_version.value());
    for (rfid::RFIDCardData const& card : cards) {
        newest[RfidCard] = std::max(newest[RfidCard], card.sync_version.value());
    }
    for (rfid::RFIDConfig const& reader : rfid.config().readers_config) {
        newest[RfidCardReader] = std::max(newest[RfidCardReader], reader.sync_version.value());
    }
    for (EnergymeterGet const& meter : meters) {
        newest[Energymeter] = std::max(newest[Energymeter], meter.config.sync_version.value());
    }
    // Written for all types, including those with no items and no tombstones.
    for (size_t kind = 0; kind < TombstoneKinds; ++kind) out[key(kTypeKeys[kind], "_sync_version")] = newest[kind];

    // A full document announces only the history's settings; the records themselves travel in
    // deltas.
    out["charging_history"] = chargingHistory(syncVersion, json::array());
    return out;
}

// Gathers what changed since the flags were last cleared and returns false when there is nothing
// to send. In that case no output argument is touched. The two id lists are also left as they were
// when the document has no records or no cards, so the caller should pass them in empty. They name
// the records and cards the document carries; this method does not mark either as sent.
bool DeviceManager::getDeltaDataJSON(json& document, std::vector<unsigned long>& recordIds,
                                     std::vector<cp::InternalId>& cardIds) {
    uint64_t syncVersion = 0;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        syncVersion = m_syncVersion;
    }
    DeviceGet const device = deviceGetUpdate();
    EnergymeterManager& meterManager = EnergymeterManager::instance();
    std::vector<EnergymeterGet> const meters = meterManager.getUpdate();
    std::vector<rfid::RFIDCardData> cards;
    {
        rfid::RFIDManager& rfid = rfid::RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(rfid.mutex());
        if (KESLDatabase::instance().getRFIDCardListUpdate(kDeltaCardLimit, cards) != zyl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Failed to get RFID card list for data sync");
            // Drops whatever a failed query may have left behind, so no card is written to the
            // document or reported in cardIds.
            cards.clear();
        }
    }
    std::vector<AuthTimer> timers;
    {
        zyl::LockGuard<zyl::Mutex> lock(AuthTimerManager::m_lock);
        // The copy must come before the clearing and under the same lock. It keeps the flags that
        // the timer entries are built from, and a change made by another thread cannot slip in
        // between and be cleared unseen. Nothing below raises the flags again, so from here on the
        // timer changes exist only in this document.
        timers = AuthTimerManager::m_authTimerList;
        for (AuthTimer& timer : AuthTimerManager::m_authTimerList) {
            timer.internal_id.clearChanged();
            timer.schedule_changed = false;
            timer.enable.clearChanged();
        }
    }

    json out = json::object();
    DeviceInfo const& info = device.info;
    json infoSection = json::object();
    if (info.fw_version.isChanged()) infoSection["firmware_version"] = info.fw_version.value().toString().c_str();
    if (info.hw_config.isChanged()) infoSection["hardware_configuration"] = text(info.hw_config.value());
    // The two travel as a pair: a change of either sends both.
    if (info.platform.isChanged() || info.update_channel.isChanged()) {
        infoSection["platform"] = text(info.platform.value());
        infoSection["update_channel"] = text(info.update_channel.value());
    }
    if (info.rpi_serial.isChanged()) infoSection["rpi_serial"] = text(info.rpi_serial.value());
    if (meterManager.takeChargingStrategiesChanged()) {
        // Uses a fresh full read of the device instead of the update copy above, as the support
        // list is derived from the configured main meter and the boost support, whichever of them
        // changed.
        infoSection["charging_strategy_support"] = strategySupportList(deviceGet());
    }
    if (info.timer_max_count.isChanged()) infoSection["timer_max_count"] = info.timer_max_count.value();
    if (!infoSection.empty()) out["info"] = std::move(infoSection);

    json status = json::object();
    if (device.status.runtime.isChanged()) {
        status["runtime_s"] = static_cast<int64_t>(zyl::time::Sec(device.status.runtime.value()).value());
    }
    if (device.status.state.isChanged()) {
        status["status"] = text(device::deviceStateToString(device.status.state.value()));
    }
    if (!status.empty()) out["status"] = std::move(status);

    DeviceConfig const& c = device.config;
    json config = json::object();
    // One changed member sends the whole group: a new phase count also repeats both breaker
    // limits. Only this group and the charging group can appear in a delta's configuration; names,
    // restrictions, location and contacts go out in the full document alone.
    if (c.main_circuit_breaker_current_max.isChanged() || c.charger_circuit_breaker_current_max.isChanged() ||
        c.input_phase_count.isChanged()) {
        config["electrical_parameters"] = electricalGroup(c);
    }
    // "deactivate" and "reactivation_timestamp" are not among the flags a delta clears: once
    // either changed, every later delta carries the group.
    if (c.charging_strategy.isChanged() || c.charging_power_user_max_w.isChanged() || c.auto_authorize.isChanged() ||
        c.deactivate.isChanged() || c.reactivation_timestamp.isChanged()) {
        config["charging"] = chargingGroup(c);
    }
    if (!config.empty()) out["config"] = std::move(config);

    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    json evse = json::array();
    for (cp::InternalId const& id : cps.getIds()) {
        cp::general::DeveloperConfig cpConfig;
        cp::general::GeneralStatus cpStatus;
        if (cps.developerGetConfig(id, cpConfig) != zyl::ErrorE::Ok) continue;
        if (cps.userGetStatus(id, cpStatus) != zyl::ErrorE::Ok) continue;
        // There is no null check here as there is for timers and meters: every charge point whose
        // configuration and status can be read gets an entry. One such charge point is enough to
        // make the delta non-empty.
        evse.push_back(document::evseDeltaEntry(id, cpConfig, cpStatus));
    }
    if (!evse.empty()) out["evse"] = std::move(evse);

    json timerList = json::array();
    for (AuthTimer const& timer : timers) {
        json entry = document::timerDeltaEntry(timer);
        // A null entry stands for a timer with nothing to report and is skipped, so the section
        // disappears when no timer changed.
        if (!entry.is_null()) timerList.push_back(std::move(entry));
    }
    if (!timerList.empty()) out["timers"] = std::move(timerList);

    std::vector<cp::InternalId> carried;
    json cardList = json::array();
    for (rfid::RFIDCardData const& card : cards) {
        cardList.push_back(document::cardDeltaEntry(card));
        // Collected in the same loop as the entries, so the ids handed back match exactly the
        // cards in the document.
        carried.push_back(card.internal_id.value());
    }
    if (!cardList.empty()) out["rfid_cards"] = std::move(cardList);

    json meterList = json::array();
    for (EnergymeterGet const& meter : meters) {
        json entry = document::meterDeltaEntry(meter);
        if (!entry.is_null()) meterList.push_back(std::move(entry));
    }
    if (!meterList.empty()) out["energymeters"] = std::move(meterList);

    json records = json::array();
    KESLDatabase::instance().getOldestUnsentChargingRecords(records);
    std::vector<unsigned long> recordIdList;
    if (records.is_array() && !records.empty()) {
        // The ids have to be read before the records are moved into the document on the next line.
        // A record without an "internal_id" contributes 0.
        for (json const& record : records) recordIdList.push_back(record.value("internal_id", 0ul));
        out["charging_history"] = chargingHistory(syncVersion, std::move(records));
    }

    // Tombstones are not consumed by a delta: as long as a list has entries, each delta repeats it
    // in full.
    std::array<TombstoneList, TombstoneKinds> const tombstoneLists = tombstones();
    for (size_t kind = 0; kind < TombstoneKinds; ++kind) {
        if (!tombstoneLists[kind].list.empty()) {
            out[key(kTypeKeys[kind], "_tombstones")] = tombstoneLists[kind].serialize("internal_id");
        }
    }

    // The test has to precede the scope and version keys. Once those are added the document is
    // never empty, and a delta without content would be sent.
    if (out.empty()) return false;
    out["update_scope"] = "delta";
    out["sync_version"] = syncVersion;
    document = std::move(out);
    if (!recordIdList.empty()) recordIds = std::move(recordIdList);
    if (!carried.empty()) cardIds = std::move(carried);
    return true;
}

}  // namespace kesl
