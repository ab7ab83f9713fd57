// The OCPP transactions of the 1.6 service: when a connector's transaction opens and closes.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/pending_authorization.h"
#include "kesl/database/kesl_database.h"
#include "kesl/event/rfid_events.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"
#include "parsers/json.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using cp::CPEventE;
using cp::common::AuthorizedByE;
using cp::common::StopReasonE;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;

namespace {


zyl::String zs(const std::string& text) { return zyl::String(text.c_str()); }

constexpr const char* kMeterStarts = "transaction_meter_starts.json";

// The kept transactions by connector; empty when none were kept.
nlohmann::json loadMeterStarts(const std::filesystem::path& path) {
    nlohmann::json kept = nlohmann::json::object();
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !std::filesystem::exists(path.string() + ".backup", error)) {
        return kept;
    }
    if (zyl::parser::JSON_load(path, kept) != zyl::ErrorE::Ok || !kept.is_object()) kept = nlohmann::json::object();
    return kept;
}

cp::GeneralCPManager& manager() { return cp::GeneralCPManager::instance(); }

// The charging report's stop reasons and the StopTransaction reasons they are told as.
struct ReasonPair {
    StopReasonE report;
    Reason told;
};
constexpr ReasonPair kReasons[] = {
    {StopReasonE::deauthorized, Reason::DeAuthorized},
    {StopReasonE::emergency_stop, Reason::EmergencyStop},
    {StopReasonE::ev_disconnected, Reason::EVDisconnected},
    {StopReasonE::hard_reset, Reason::HardReset},
    {StopReasonE::other, Reason::Other},
    {StopReasonE::power_loss, Reason::PowerLoss},
    {StopReasonE::reboot, Reason::Reboot},
    {StopReasonE::remote, Reason::Remote},
    {StopReasonE::soft_reset, Reason::SoftReset},
    {StopReasonE::unlock_command, Reason::UnlockCommand},
    {StopReasonE::local, Reason::Local},
};

// The StopTransaction reason of a session's end as the charging report words it; a report
// without a reason is a local stop.
Reason reasonOf(StopReasonE reason) {
    for (const ReasonPair& pair : kReasons) {
        if (pair.report == reason) return pair.told;
    }
    return Reason::Local;
}

// The charging report's stop reason of a StopTransaction reason.
StopReasonE stopReasonOf(Reason reason) {
    for (const ReasonPair& pair : kReasons) {
        if (pair.told == reason) return pair.report;
    }
    return StopReasonE::local;
}

// The StopTransaction timestamp of a moment.
::ocpp::types::DateTime secondOf(int64_t utcMs) {
    return ::ocpp::types::DateTime(static_cast<std::time_t>(utcMs / 1000));
}

}  // namespace

void Impl::adoptReportRow(unsigned int connector, ConnectorTransaction& transaction, unsigned long row) {
    transaction.reportRow = row;
    LOG_INFO("OCPP 1.6: The transaction on connector {} is charging report {}", connector, row);
    // The charge began after the transaction had opened
    if (transaction.openedAt != 0 &&
        KESLDatabase::instance().updateChargingStart(row, static_cast<long>(transaction.openedAt)) == zyl::ErrorE::Ok) {
        LOG_DEBUG("OCPP 1.6: Charging report {} of connector {} starts with its transaction", row, connector);
    }
    keepTransaction(connector, transaction);
}

void Impl::keepTransaction(unsigned int connector, const ConnectorTransaction& transaction) {
    ::ocpp::types::DateTime start;
    if (!transaction.meterStart || !m_chargePoint->getOpenTransactionStart(connector, start)) return;
    const std::filesystem::path path = m_workingDirectory / "ocpp" / kMeterStarts;
    nlohmann::json kept = loadMeterStarts(path);
    kept[std::to_string(connector)] = {{"start", static_cast<int64_t>(start.timestamp())},
                                       {"meter", transaction.meterStart.value()},
                                       {"row", transaction.reportRow},
                                       {"opened", transaction.openedAt}};
    if (zyl::parser::JSON_save(path, kept) != zyl::ErrorE::Ok) {
        LOG_WARN("OCPP 1.6: The meterStart of connector {} could not be kept", connector);
    }
}

void Impl::forgetTransaction(unsigned int connector) {
    const std::filesystem::path path = m_workingDirectory / "ocpp" / kMeterStarts;
    nlohmann::json kept = loadMeterStarts(path);
    if (kept.erase(std::to_string(connector)) == 0) return;
    zyl::parser::JSON_save(path, kept);
}

void Impl::takeUpKeptTransaction(unsigned int connector, ConnectorTransaction& transaction) {
    ::ocpp::types::DateTime start;
    if (!m_chargePoint->getOpenTransactionStart(connector, start)) return;
    transaction.start = start.timestamp();
    const nlohmann::json kept = loadMeterStarts(m_workingDirectory / "ocpp" / kMeterStarts);
    const auto entry = kept.find(std::to_string(connector));
    int64_t at = 0;
    int32_t meter = 0;
    if (entry == kept.end() || !entry->is_object() || !entry->contains("start") || !entry->contains("meter") ||
        !config::readNumber(entry->at("start"), at) || !config::readNumber(entry->at("meter"), meter)) {
        return;
    }
    // Only what was kept of this very transaction
    if (at != static_cast<int64_t>(start.timestamp())) return;
    transaction.meterStart = meter;
    unsigned long row = 0;
    int64_t opened = 0;
    if (entry->contains("row") && config::readNumber(entry->at("row"), row) && row != 0) {
        // Its report was closed by the restart; it still lacks the id while the start is unanswered
        transaction.reportRow = row;
        transaction.idRecorded = false;
    }
    if (entry->contains("opened") && config::readNumber(entry->at("opened"), opened)) transaction.openedAt = opened;
}

void Impl::rejectCard(const std::string& uid, const char* reason) {
    ws::emit(rfid::RFIDCardRejectedEvent(zs(uid), zyl::String(reason)));
}

void Impl::applyTransactionRules(const StatusQueueEntry& entry) {
    switch (entry.kind) {
        case CPEventE::Authorized:
        case CPEventE::VehicleConnected:
        case CPEventE::ChargingStarted:
        case CPEventE::ChargingResumed:
            onSessionGoesOn(entry);
            break;
        case CPEventE::Deauthorized:
            onWithdrawal(entry);
            break;
        case CPEventE::VehicleDisconnected:
        case CPEventE::ChargingStopped:
        case CPEventE::ChargingEnded:
            onSessionEnd(entry);
            break;
        default:
            break;
    }
}

void Impl::onSessionGoesOn(const StatusQueueEntry& entry) {
    const unsigned int c = entry.connector;
    if (entry.reportRow != 0) {
        m_sessionRow[c] = entry.reportRow;
        const auto open = m_transactions.find(c);
        if (open != m_transactions.end() && open->second.reportRow == 0) {
            adoptReportRow(c, open->second, entry.reportRow);
        }
    }
    if (entry.kind != CPEventE::Authorized) m_vehicleConnected[c] = true;
    if (entry.authorization) m_pending[c] = entry.authorization.value();
    if (entry.kind != CPEventE::ChargingResumed) startTransaction(c, entry.moment);
}

void Impl::onWithdrawal(const StatusQueueEntry& entry) {
    const unsigned int c = entry.connector;
    // Only the authorisation it withdraws: a later one on the connector is another session
    const auto pending = m_pending.find(c);
    if (pending != m_pending.end() && pending->second.idTag == entry.withdrawnTag) m_pending.erase(pending);
    const auto open = m_transactions.find(c);
    if (open == m_transactions.end() || !m_chargePoint) return;
    if (open->second.idTag != entry.withdrawnTag) {
        LOG_DEBUG("OCPP 1.6: The authorization withdrawn on connector {} is not its transaction's", c);
        return;
    }
    // The charge point tells of a withdrawal only while no charge runs: the transaction ends
    // with it, no stop follows
    const Reason reason = reasonOf(entry.stopReason);
    LOG_INFO("OCPP 1.6: Authorization withdrawn on connector {} before charging — sending StopTransaction ({})", c,
             ReasonHelper.toString(reason));
    closeTransaction(c, reason, &entry.moment);
}

void Impl::onSessionEnd(const StatusQueueEntry& entry) {
    const unsigned int c = entry.connector;
    if (entry.kind == CPEventE::VehicleDisconnected) {
        // Nothing is to start any more for the authorisation that went with the car
        m_vehicleConnected[c] = false;
        m_pending.erase(c);
    }
    if (m_transactions.count(c) != 0 && m_chargePoint) {
        const Reason reason =
            entry.kind == CPEventE::VehicleDisconnected ? Reason::EVDisconnected : reasonOf(entry.stopReason);
        if (reason == Reason::PowerLoss && m_resumed.count(c) != 0) {
            // A recovered transaction whose vehicle left while the station was down
            LOG_INFO("OCPP 1.6: The session on connector {} ended with the power — sending StopTransaction", c);
        } else {
            LOG_INFO("OCPP 1.6: Local stop on connector {} — sending StopTransaction ({})", c,
                     ReasonHelper.toString(reason));
        }
        closeTransaction(c, reason, &entry.moment);
    }
    m_sessionRow.erase(c);
}

unsigned long Impl::reportEnd(unsigned int connector, const ConnectorTransaction& transaction, Reason reason,
                              int64_t endedAtMs) {
    unsigned long row = transaction.reportRow;
    if (row == 0) {
        const auto session = m_sessionRow.find(connector);
        if (session != m_sessionRow.end()) row = session->second;
    }
    if (row == 0 && transaction.openedAt != 0) {
        // No charge in it: the central system bills it all the same, the history holds it too
        const zyl::Optional<cp::InternalId> id = idOf(connector);
        if (id) {
            row = manager().reportSessionWithoutEnergy(id.value(), transaction.openedAt, endedAtMs,
                                                       zs(transaction.idTag), transaction.source,
                                                       stopReasonOf(reason));
        }
    }
    if (!transaction.idRecorded && row != 0) {
        if (transaction.transactionId > 0) {
            recordTransactionId(connector, row, transaction.transactionId);
        } else if (transaction.start != 0) {
            // Its start is still queued: the row gets the id once that start is answered
            m_awaitingIds.push_back({connector, transaction.start, row});
        }
    }
    return row;
}

void Impl::closeTransaction(unsigned int connector, Reason reason, const Moment* at) {
    const auto it = m_transactions.find(connector);
    if (it == m_transactions.end()) return;
    const ConnectorTransaction& transaction = it->second;
    if (reason == Reason::PowerLoss && transaction.lastRecord) {
        // It ended with the power: at its last record before the restart
        const auto& record = transaction.lastRecord.value();
        const unsigned long row =
            reportEnd(connector, transaction, reason, static_cast<int64_t>(record.first.timestamp()) * 1000);
        LOG_INFO("OCPP 1.6: Transaction on connector {} ends at its last record {} (meter {} Wh)", connector,
                 record.first.str(), record.second);
        m_chargePoint->stopTransactionAt(connector, transaction.idTag, reason, record.first, record.second);
        if (row != 0 && transaction.meterStart) {
            // Its report ends at the same record, with the energy the central system bills
            const int energy = record.second - transaction.meterStart.value();
            if (KESLDatabase::instance().endChargingRowAtRecord(row, static_cast<long>(record.first.timestamp()) * 1000,
                                                                static_cast<float>(energy),
                                                                StopReasonE::power_loss) == zyl::ErrorE::Ok) {
                LOG_INFO("OCPP 1.6: Charging report {} of connector {} ends at the same record ({} Wh)", row,
                         connector, energy);
            }
        }
    } else if (at != nullptr) {
        // As of the event that ended it, never before its own start
        ::ocpp::types::DateTime stopAt = secondOf(at->utcMs);
        ::ocpp::types::DateTime start;
        if (m_chargePoint->getOpenTransactionStart(connector, start) && stopAt < start) stopAt = start;
        reportEnd(connector, transaction, reason, at->utcMs);
        m_chargePoint->stopTransactionAt(connector, transaction.idTag, reason, stopAt, at->meter);
    } else {
        reportEnd(connector, transaction, reason, zyl::time::getUTCTimestamp().value());
        m_chargePoint->stopTransaction(connector, transaction.idTag, reason);
    }
    m_transactions.erase(it);
    forgetTransaction(connector);
    m_resumed.erase(connector);
    if (m_scheduledUnavailable.erase(connector) != 0) {
        m_madeUnavailable[connector] = true;
        sendStatus(connector, ChargePointStatus::Unavailable);
        LOG_INFO("OCPP 1.6: Connector {} availability -> Inoperative (scheduled)", connector);
    }
}

void Impl::startTransaction(unsigned int connector, const Moment& at) {
    if (connector == 0 || !m_vehicleConnected[connector] || m_transactions.count(connector) != 0 || !m_chargePoint) {
        return;
    }
    const auto pending = m_pending.find(connector);
    if (pending == m_pending.end()) return;
    const PendingAuth authorization = pending->second;
    const std::string& idTag = authorization.idTag;
    if (m_stopRequested.load()) {
        LOG_INFO("OCPP 1.6: The service stops — no StartTransaction for connector {}", connector);
        return;
    }
    // A source's name is no card: each of its sessions is a transaction of its own
    for (const auto& open : m_transactions) {
        if (open.second.idTag == idTag && !authorization.sourceName) {
            LOG_INFO("OCPP 1.6: Connector {} charges locally — connector {} already has OCPP transaction with same idTag",
                     connector, open.first);
            return;
        }
    }
    LOG_INFO("OCPP 1.6: Starting OCPP transaction on connector {}, idTag={} ({})", connector, rfid::maskedUid(idTag),
             authorization.locallyOwned ? "locally-owned" : "CS-owned");
    int transactionId = 0;
    const AuthorizationStatus status =
        m_chargePoint->startTransactionAt(connector, idTag, secondOf(at.utcMs), at.meter, transactionId);
    m_pending.erase(connector);
    if (status == AuthorizationStatus::Accepted) {
        LOG_INFO("OCPP 1.6: Transaction {} started on connector {}", transactionId, connector);
        ConnectorTransaction transaction{transactionId, idTag, false};
        transaction.openedAt = at.utcMs;
        transaction.source = authorization.source;
        transaction.meterStart = at.meter;
        ::ocpp::types::DateTime start;
        if (transactionId < 0 && m_chargePoint->getOpenTransactionStart(connector, start)) {
            transaction.start = start.timestamp();
        }
        // The id goes into the session's own report row once both exist (trackTransactionIds)
        m_transactions[connector] = transaction;
        const auto row = m_sessionRow.find(connector);
        if (row != m_sessionRow.end()) {
            adoptReportRow(connector, m_transactions[connector], row->second);
        } else {
            keepTransaction(connector, transaction);
        }
        // A started transaction has used the connector's reservation
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_reservationHolders.erase(connector);
    } else {
        LOG_WARN("OCPP 1.6: StartTransaction rejected by CSMS on connector {} (idTag={}, status={}) — stopping "
                 "(DeAuthorized)",
                 connector, rfid::maskedUid(idTag), AuthorizationStatusHelper.toString(status));
        // No energy without a transaction, whoever authorised the session
        manager().deauthorizeByConnectorId(connector, AuthorizedByE::unknown, StopReasonE::deauthorized);
        sendStatus(connector, ChargePointStatus::Available);
        rejectCard(idTag, "server_rejected");
    }
}

void Impl::trackTransactionIds() {
    if (!m_chargePoint) return;
    for (auto& open : m_transactions) {
        ConnectorTransaction& transaction = open.second;
        if (transaction.transactionId < 0) {
            // Still provisional: the replayed StartTransaction gives the stack the real id
            int id = 0;
            std::string tag;
            if (!m_chargePoint->getOpenTransaction(open.first, id, tag) || id <= 0) continue;
            LOG_INFO("OCPP 1.6: Transaction on connector {} takes its id {}", open.first, id);
            transaction.transactionId = id;
        }
        if (transaction.idRecorded || transaction.transactionId <= 0) continue;
        if (transaction.reportRow == 0) {
            const auto row = m_sessionRow.find(open.first);
            if (row == m_sessionRow.end()) continue;
            adoptReportRow(open.first, transaction, row->second);
        }
        recordTransactionId(open.first, transaction.reportRow, transaction.transactionId);
        transaction.idRecorded = true;
    }
}

void Impl::handleTransactionId(unsigned int connector, std::time_t start, int32_t transactionId) {
    const auto open = m_transactions.find(connector);
    if (open != m_transactions.end() && open->second.transactionId < 0 && open->second.start == start) {
        if (transactionId > 0) {
            LOG_INFO("OCPP 1.6: Transaction on connector {} takes its id {}", connector, transactionId);
            open->second.transactionId = transactionId;
        } else {
            open->second.start = 0;  // dropped: no answer will come for it
        }
        return;
    }
    for (auto it = m_awaitingIds.begin(); it != m_awaitingIds.end(); ++it) {
        if (it->connector != connector || it->start != start) continue;
        if (transactionId > 0) {
            recordTransactionId(connector, it->reportRow, transactionId);
        } else {
            LOG_WARN("OCPP 1.6: StartTransaction of connector {} dropped — its charging report keeps no "
                     "transaction id",
                     connector);
        }
        m_awaitingIds.erase(it);
        return;
    }
}

void Impl::recordTransactionId(unsigned int connector, unsigned long row, int32_t transactionId) {
    if (KESLDatabase::instance().updateLastChargingTransactionId(row, zs(std::to_string(transactionId))) ==
        zyl::ErrorE::Ok) {
        LOG_INFO("OCPP 1.6: Transaction {} of connector {} recorded in charging report {}", transactionId, connector,
                 row);
    }
}

void Impl::handleRemoteStart(unsigned int connector, const std::string& idTag) {
    if (!m_chargePoint) return;
    LOG_INFO("OCPP 1.6: Processing remote start for connector {}, idTag={}", connector, rfid::maskedUid(idTag));
    // The stack took it as after the session ends the charge point had told of: those act first
    processStatusQueue();
    if (m_transactions.count(connector) != 0) {
        LOG_WARN("OCPP 1.6: Remote start on connector {} — its transaction goes on, nothing starts", connector);
        return;
    }
    if (m_config.ocppConfig().authorizeRemoteTxRequests()) {
        // Authorised first (cache, local list or Authorize); nothing starts for a refused idTag
        std::string parent;
        const AuthorizationStatus status = m_chargePoint->authorize(connector, idTag, parent);
        if (status != AuthorizationStatus::Accepted) {
            LOG_WARN("OCPP 1.6: Remote start on connector {} not authorised (idTag={}, status={}) — nothing starts",
                     connector, rfid::maskedUid(idTag), AuthorizationStatusHelper.toString(status));
            rejectCard(idTag, "server_rejected");
            return;
        }
    }
    const unsigned int n = numberOfConnectors();
    if (connector >= 1 && connector <= n) {
        m_pending[connector] = PendingAuth{idTag, false, now()};
        manager().authorizeByConnectorId(connector, zs(idTag), AuthorizedByE::ocpp);
        sendStatus(connector, ChargePointStatus::Preparing);
    } else {
        for (unsigned int c = 1; c <= n; ++c) m_pending[c] = PendingAuth{idTag, false, now()};
        manager().authorizeSession(zs(idTag), AuthorizedByE::ocpp, zyl::Optional<cp::InternalId>());
        for (unsigned int c = 1; c <= n; ++c) sendStatus(c, ChargePointStatus::Preparing);
    }
    LOG_INFO("OCPP 1.6: Authorization session started for connector {}", connector);
}

void Impl::handleRemoteStop(unsigned int connector) {
    if (!m_chargePoint) return;
    LOG_INFO("OCPP 1.6: Processing remote stop for connector {}", connector);
    // Connector 0 (the whole station made inoperative) stops every transaction
    std::vector<unsigned int> stopped;
    std::vector<std::string> tags;
    for (const auto& open : m_transactions) {
        if (connector == 0 || open.first == connector) {
            stopped.push_back(open.first);
            tags.push_back(open.second.idTag);
        }
    }
    for (unsigned int c : stopped) {
        manager().deauthorizeByConnectorId(c, AuthorizedByE::remote, StopReasonE::remote);
        closeTransaction(c, Reason::Remote);
        sendStatus(c, ChargePointStatus::Finishing);
    }
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        if (c == connector || m_transactions.count(c) != 0) continue;
        const zyl::Optional<cp::InternalId> id = idOf(c);
        cp::general::GeneralStatus status;
        if (!id || manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok) continue;
        if (!status.authorized.value() && !status.charging.value()) continue;
        // Only the same card's local session; other customers' sessions go on (on connector 0
        // the whole station stops)
        const std::string token(status.token.value().c_str(), status.token.value().length());
        if (connector != 0 && std::find(tags.begin(), tags.end(), token) == tags.end()) continue;
        LOG_INFO("OCPP 1.6: Also stopping connector {} (local charging, same session)", c);
        manager().deauthorizeByConnectorId(c, AuthorizedByE::remote, StopReasonE::remote);
        // Finishing while its car stays plugged in
        sendStatus(c, mapCPStatusToOCPP(c));
    }
    m_pending.erase(connector);
}

void Impl::handleTransactionDeAuth(unsigned int connector) {
    if (!m_chargePoint) return;
    LOG_WARN("OCPP 1.6: Transaction deauthorized for connector {}", connector);
    if (m_transactions.count(connector) == 0) {
        LOG_DEBUG("OCPP 1.6: No active transaction for connector {} — ignoring deauth", connector);
        return;
    }
    manager().deauthorizeByConnectorId(connector, AuthorizedByE::remote, StopReasonE::deauthorized);
    closeTransaction(connector, Reason::DeAuthorized);
    sendStatus(connector, mapCPStatusToOCPP(connector));
}

void Impl::checkAuthorizationTimeouts() {
    // The configured wait for the cable, read each turn: the central system may change it
    const std::chrono::seconds timeout = m_config.ocppConfig().connectionTimeOut();
    cp::setPendingAuthorizationTimeout(timeout);
    std::vector<std::pair<unsigned int, PendingAuth>> due;
    for (const auto& pending : m_pending) {
        if (now() - pending.second.since >= timeout) due.emplace_back(pending);
    }
    for (const auto& entry : due) {
        const unsigned int c = entry.first;
        if (m_transactions.count(c) != 0 || m_vehicleConnected[c]) continue;  // the cable came in time
        m_pending.erase(c);
        LOG_WARN("OCPP 1.6: Authorization timeout after {}s on connector {} — deauthorizing",
                 std::chrono::duration_cast<std::chrono::seconds>(now() - entry.second.since).count(), c);
        manager().deauthorizeByConnectorId(c, AuthorizedByE::ocpp);
        if (m_chargePoint) sendStatus(c, mapCPStatusToOCPP(c));
        rejectCard(entry.second.idTag, "timeout");
    }
}

void Impl::planTransactions(OcppNextDuty& next) {
    // One already due waits for the vehicles to leave: their events wake the worker
    const std::chrono::seconds timeout = m_config.ocppConfig().connectionTimeOut();
    for (const auto& pending : m_pending) {
        const Clock::time_point due = pending.second.since + timeout;
        if (due > next.now()) next.at(due);
    }
    // Whether the charge point is back in reach shows only in its status
    if (!m_resumed.empty()) next.soon();
    // A provisional id may be replaced by the replay, which tells no one, while the link is up
    if (m_connectionStatus.load() != protocol::ProtocolConnectionStatusE::Connected) return;
    for (const auto& open : m_transactions) {
        if (open.second.transactionId < 0) next.soon();
    }
}

void Impl::recoverResumedTransactions() {
    if (!m_chargePoint) return;
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        int id = 0;
        std::string idTag;
        // A transaction whose StartTransaction is still queued (-1) is kept too: its stop then
        // queues behind its start
        if (!m_chargePoint->getOpenTransaction(c, id, idTag) || id == 0) continue;
        // The session's report row of the earlier run was closed by the restart
        ConnectorTransaction& transaction = m_transactions[c] = ConnectorTransaction{id, idTag, true};
        const auto record = m_recordsBeforeStart.find(c);
        if (record != m_recordsBeforeStart.end()) transaction.lastRecord = record->second;
        takeUpKeptTransaction(c, transaction);
        m_vehicleConnected[c] = true;
        m_resumed[c] = now();
        // Logged once kept, so a reader of the line finds its grace period already running
        LOG_INFO("OCPP 1.6: Recovered in-progress transaction {} on connector {} (idTag={}) after restart", id, c,
                 rfid::maskedUid(idTag));
    }
}

void Impl::validateResumedTransactions() {
    if (m_resumed.empty() || !m_chargePoint) return;
    for (auto it = m_resumed.begin(); it != m_resumed.end();) {
        const unsigned int c = it->first;
        const auto open = m_transactions.find(c);
        const zyl::Optional<cp::InternalId> id = idOf(c);
        if (open == m_transactions.end() || !id) {
            it = m_resumed.erase(it);
            continue;
        }
        // Decided once the charge point was heard from: its report carries the vehicle's state
        cp::general::GeneralStatus status;
        if (manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok ||
            status.connection_state.value() != cp::common::ConnectionStateE::online ||
            status.vehicle_state.value() == cp::common::VehicleStateE::unknown) {
            ++it;
            continue;
        }
        if (status.vehicle_state.value() != cp::common::VehicleStateE::not_connected) {
            LOG_INFO("OCPP 1.6: Resumed transaction {} on connector {} confirmed (vehicle still present)",
                     open->second.transactionId, c);
            m_chargePoint->resumeTransaction(c);
            it = m_resumed.erase(it);
            continue;
        }
        // The transaction ended with the power: the vehicle left while the station was down
        LOG_WARN("OCPP 1.6: Resumed transaction {} on connector {} — vehicle gone after restart, closing "
                 "(PowerLoss)",
                 open->second.transactionId, c);
        it = m_resumed.erase(it);
        closeTransaction(c, Reason::PowerLoss);
        m_vehicleConnected[c] = false;
        sendStatus(c, mapCPStatusToOCPP(c));
    }
}

}  // namespace kesl
