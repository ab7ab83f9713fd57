// Charge-point manager: charge points from configuration, interrupted and final sessions.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/general_cp_manager_detail.h"
#include "kesl/database/kesl_database.h"
#include "kesl/kesl_device/history_record.h"
#include "log/logging.h"

namespace kesl::cp {

using common::ConnectionStateE;
using common::CurrentFlowE;
using common::StopReasonE;
using common::VehicleStateE;
using nlohmann::json;

void GeneralCPManager::init() {
    zyl::LockGuard<zyl::Mutex> guard(mutex);
    LOG_INFO("[GeneralCPManager] Initializing...");
    registerFactories();
    if (configLoad() != zyl::ErrorE::Ok) {
        LOG_WARN("[GeneralCPManager] Failed to load CP config, using defaults");
    }
    zyl::ErrorE const bootstrap = bootstrapFromConfig();
    if (bootstrap != zyl::ErrorE::Ok) {
        LOG_WARN("[GeneralCPManager] CP bootstrap from config returned: {}", static_cast<uint32_t>(bootstrap));
    }
    LOG_INFO("[GeneralCPManager] Initialized with {} charging points", cps.size());
}

zyl::ErrorE GeneralCPManager::bootstrapFromConfig() {
    LOG_INFO("[GeneralCPManager] Bootstrapping charging points from config...");
    CPFactoryRegistry& registry = CPFactoryRegistry::instance();
    if (registry.factoryCount() == 0) {
        LOG_WARN("[GeneralCPManager] No CP factories registered yet - skipping bootstrap");
        return zyl::ErrorE::NotFound;
    }
    unsigned succeeded = 0;
    unsigned failed = 0;
    try {
        json const section = ConfigManager::instance().getSection("charging_points");
        if (!section.is_array() || section.empty()) {
            LOG_INFO("[GeneralCPManager] No charging points in config to bootstrap");
            return zyl::ErrorE::NotFound;
        }
        for (json const& entry : section) {
            if (!entry.is_object()) {
                LOG_WARN("[GeneralCPManager] Skipping non-object CP config entry");
                ++failed;
                continue;
            }
            auto idIt = entry.find("internal_id");
            if (idIt == entry.end()) {
                LOG_WARN("[GeneralCPManager] Skipping CP config without internal_id");
                ++failed;
                continue;
            }
            uint64_t number = 0;
            if (!detail::unsignedInteger(*idIt, number) || number > UINT32_MAX) {
                LOG_WARN("[GeneralCPManager] Skipping CP config with invalid internal_id");
                ++failed;
                continue;
            }
            InternalId const id(static_cast<uint32_t>(number));
            InternalId::reserve(id);
            ICPFactory* factory = registry.findFactory(entry);
            if (factory == nullptr) {
                LOG_WARN("[GeneralCPManager] No factory found for CP {} config", id.toString());
                ++failed;
                continue;
            }
            if (factory->exists(id)) {
                LOG_DEBUG("[GeneralCPManager] CP {} already exists, skipping", id.toString());
                continue;
            }
            CurrentFlowE flow = CurrentFlowE::ac;
            if (entry.contains("current_flow") &&
                detail::fromStd(entry.at("current_flow").get<std::string>()).ciCompare("dc") == 0) {
                flow = CurrentFlowE::dc;
            }
            uint32_t channel = 1u;
            auto const channelIt = entry.find("rs485_channel_id");
            if (channelIt != entry.end() && !config::readNumber(*channelIt, channel, config::Fraction::Cut)) {
                throw std::runtime_error("\"rs485_channel_id\" is not a channel number");
            }
            LOG_INFO("[GeneralCPManager] Bootstrapping CP {} (vendor: {}, flow: {})", id.toString(),
                     factory->vendorName(), common::currentFlowToString(flow));

            CPCreationContext context;
            context.internalId = id;
            context.currentFlow = flow;
            context.config = entry;
            context.rs485ChannelId = channel;
            context.callerRegisters = true;
            CPCreationResult const result = registry.createCP(context);
            if (result.error != zyl::ErrorE::Ok) {
                LOG_WARN("[GeneralCPManager] Failed to bootstrap CP {}: {}", id.toString(), result.message);
                ++failed;
                continue;
            }
            registerCPNoLock(result.internalId, flow, result.consumer);
            auto it = cps.find(result.internalId);
            if (it != cps.end()) {
                RegisteredCP& record = it->second;
                record.config.deserialize(entry);
                propagatePowerLimitToConsumer(record);
                record.vendorConfig = entry;
                record.status.charging_state.set(zyl::String("not_charging"));
                record.status.internal_id.set(result.internalId);
                record.status.current_flow.set(flow);
            }
            LOG_INFO("[GeneralCPManager] Bootstrapped CP {} successfully", id.toString());
            ++succeeded;
        }
        LOG_INFO("[GeneralCPManager] CP bootstrap complete: {} succeeded, {} failed", succeeded, failed);
    } catch (std::exception const& e) {
        LOG_ERROR("[GeneralCPManager] Exception during CP bootstrap: {}", e.what());
        return zyl::ErrorE::ParserError;
    }
    return succeeded > 0 ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

void GeneralCPManager::restoreInterruptedSessions(bool restore, long maxDowntimeSec) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    KESLDatabase& database = KESLDatabase::instance();
    std::vector<HistoryRecord> rows;
    zyl::ErrorE const result = database.getUnfinalisedSessions(rows);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("[GeneralCPManager] Failed to query unfinalised sessions: {}", static_cast<int>(result));
        return;
    }
    if (rows.empty()) {
        LOG_INFO("[GeneralCPManager] No unfinalised charging sessions found");
        return;
    }
    long const now = detail::nowUtcMs();
    if (!restore) {
        // Left open by a run that never reached its shutdown: the session ended with the power,
        // at its last record
        for (HistoryRecord const& row : rows) {
            long const lastRecord =
                row.stop_timestamp > row.start_timestamp ? row.stop_timestamp : row.start_timestamp;
            database.finalizeInterruptedSession(row.id, lastRecord, StopReasonE::power_loss);
            LOG_INFO(
                "[GeneralCPManager] Finalized interrupted session (record {}, CP {}) with reason "
                "'power_loss' (restoration disabled)",
                row.id, row.evse_internal_id);
        }
        return;
    }
    for (HistoryRecord const& row : rows) {
        // The outage began with the row's last record (every update stamps its stop time)
        long const lastRecord = row.stop_timestamp > row.start_timestamp ? row.stop_timestamp : row.start_timestamp;
        long const downtime = now > lastRecord ? (now - lastRecord) / 1000 : 0;
        if (maxDowntimeSec > 0 && downtime > maxDowntimeSec) {
            database.finalizeInterruptedSession(row.id, now, StopReasonE::reboot);
            LOG_INFO(
                "[GeneralCPManager] Finalized interrupted session (record {}, CP {}) - downtime {}s exceeds "
                "max {}s",
                row.id, row.evse_internal_id, downtime, maxDowntimeSec);
            continue;
        }
        zyl::Optional<InternalId> const parsed = InternalId::fromString(row.evse_internal_id);
        if (!parsed.hasValue()) {
            database.finalizeInterruptedSession(row.id, now, StopReasonE::reboot);
            LOG_WARN(
                "[GeneralCPManager] Could not parse CP internal ID '{}' for session restoration, finalizing",
                row.evse_internal_id);
            continue;
        }
        auto it = cps.find(*parsed);
        if (it == cps.end()) {
            database.finalizeInterruptedSession(row.id, now, StopReasonE::reboot);
            LOG_WARN("[GeneralCPManager] CP {} not found for session restoration, finalizing",
                     row.evse_internal_id);
            continue;
        }
        RegisteredCP& record = it->second;
        if (record.sessionActive) {
            // Rows come newest first: an older row of a charge point that already holds a session is closed.
            database.finalizeInterruptedSession(row.id, now, StopReasonE::reboot);
            LOG_WARN("[GeneralCPManager] CP {} already holds a restored session, finalizing record {}",
                     row.evse_internal_id, row.id);
            continue;
        }
        float const sessionEnergy = row.eko_energy + row.normal_energy + row.boost_energy;
        record.sessionActive = true;
        record.restoredUnconfirmed = true;
        record.restoredLastRecord = lastRecord;
        ChargingSessionData& session = record.session;
        session.internalId = *parsed;
        session.startTime = row.start_timestamp;
        session.energyStart = row.start_energy;
        session.energy = row.stop_energy;
        session.lastEnergy = row.stop_energy;
        record.readingRegisterWh = -1.0f;
        session.sessionEnergy = sessionEnergy;
        session.rfidUid = row.rfid_uid;
        session.token = row.token;
        session.authorizedBy = row.authorized_by;

        general::GeneralStatus& status = record.status;
        status.charging.set(true);
        status.authorized.set(true);
        status.authorized_by.set(row.authorized_by);
        record.authorizedBy = row.authorized_by;
        status.session_start.set(row.start_timestamp);
        status.session_energy.set(sessionEnergy);
        status.session_duration.set((now - row.start_timestamp) / 1000);
        status.charging_state.set(zyl::String("not_charging"));

        // The row continues to receive this session's readings and its stop.
        if (database.resumeChargingSession(row.id) == zyl::ErrorE::Ok) {
            record.reportId = row.id;
            if (row.internal_id != 0) {
                status.current_history_record_id.set(zyl::Optional<InternalId>(InternalId(row.internal_id)));
            }
        } else {
            LOG_WARN("[GeneralCPManager] Could not resume charging report {} of CP {}", row.id,
                     row.evse_internal_id);
        }
        LOG_INFO(
            "[GeneralCPManager] Restored charging session on CP {} (record {}, downtime {}s, energy {:.1f} "
            "Wh)",
            row.evse_internal_id, row.id, downtime, sessionEnergy);
    }
}

bool GeneralCPManager::settleRestoredSession(RegisteredCP& record, CPEventData& ended) {
    if (!record.restoredUnconfirmed) {
        return false;
    }
    if (!record.sessionActive) {
        record.restoredUnconfirmed = false;
        return false;
    }
    general::GeneralStatus& status = record.status;
    VehicleStateE const vehicle = status.vehicle_state.value();
    if (status.connection_state.value() != ConnectionStateE::online || vehicle == VehicleStateE::unknown) {
        return false;
    }
    record.restoredUnconfirmed = false;
    zyl::String const idText = record.id.toString();
    if (vehicle != VehicleStateE::not_connected) {
        LOG_INFO("[GeneralCPManager] Restored session on CP {} goes on (vehicle present)", idText);
        return false;
    }
    // The car left while the station was down: the session ended with the power, at its last
    // record, with that record's meter
    long const at = record.restoredLastRecord;
    ChargingSessionData& session = record.session;
    session.stopTime = at;
    session.energyStop = session.energy;
    session.duration = at > session.startTime ? at - session.startTime : 0;
    session.stopReason = StopReasonE::power_loss;
    if (record.reportId != 0) {
        KESLDatabase::instance().finalizeInterruptedSession(record.reportId, at, StopReasonE::power_loss);
        record.reportId = 0;
    }
    status.last_session_start.set(session.startTime);
    status.last_session_end.set(at);
    status.last_session_duration.set(session.duration / 1000);
    status.last_session_energy.set(session.sessionEnergy);
    if (status.current_history_record_id.value().hasValue()) {
        status.previous_history_record_id.set(status.current_history_record_id.value());
        status.current_history_record_id.set(zyl::Optional<InternalId>());
    }
    status.charging.set(false);
    status.charging_state.set(zyl::String("not_charging"));
    status.session_start.set(0);
    status.session_duration.set(0);
    status.session_energy.set(0.0f);
    detail::clearAuthorization(record);
    record.sessionActive = false;
    detail::persistentEffect(record, PersistentEffectE::AuthorizationRequired);
    LOG_INFO(
        "[GeneralCPManager] Restored session on CP {} ended at its last record (vehicle gone), energy: {} Wh, "
        "reason: power_loss",
        idText, session.sessionEnergy);
    ended = CPEventData();
    ended.event = CPEventE::ChargingEnded;
    ended.internalId = record.id;
    ended.timestamp = static_cast<uint64_t>(at);
    ended.session = session;
    return true;
}

void GeneralCPManager::finalizeAllActiveSessions() {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    for (auto& [id, record] : cps) {
        if (!record.sessionActive) {
            continue;
        }
        CPEventData ev;
        ev.event = CPEventE::ChargingStopped;
        ev.internalId = id;
        ev.session = record.session;
        ev.session.stopReason = StopReasonE::soft_reset;
        // A charge point that reports its session energy only in its status (the simulator
        // sends no charging updates) would otherwise close with the energy of its start.
        float const reported = record.status.session_energy.value();
        if (reported > ev.session.energy - ev.session.energyStart) {
            ev.session.energy = ev.session.energyStart + reported;
        }
        handleChargingStopped(record, ev);
        LOG_INFO("[GeneralCPManager] Finalized active session on CP {} with reason 'soft_reset'",
                 id.toString());
    }
}

}  // namespace kesl::cp
