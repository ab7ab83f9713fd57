/*
 * Takes meter readings from the firmware's event handler and turns them into MeterValues requests,
 * stop samples stored in the database and the last record of a running transaction. Timer
 * callbacks, triggers and firmware calls only prepare work; readings taken here run as jobs on the
 * worker pool, wrapped by a guard that stop() closes. Requests of a transaction normally go
 * through the message queue, and the others are sent directly. Where a reading belongs to a
 * transaction, its last record is kept before the request may leave. The connector's mutex guards
 * its transaction fields and the database mutex the prepared statements; when both are needed, the
 * connector's is taken first.
 */
#include "chargepoint/ocpp16/metervalues/meter_values_manager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <thread>

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/meter_value_converter.h"
#include "tools/helpers/string_helpers.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"

using namespace ocpp::messages;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// sleep_for does with its argument.
constexpr std::chrono::milliseconds MeterValuesManager::TRIGGER_DELAY;

namespace {

// The converter builds its nodes with the document's own allocator, so they live exactly as long
// as the document that is written out here.
std::string serialize(const MeterValue& meter_value) {
    rapidjson::Document doc;
    doc.SetObject();
    MeterValueConverter converter;
    converter.setAllocator(&doc.GetAllocator());
    converter.toJson(meter_value, doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A text that is not a JSON object, or one the converter refuses or throws on, ends as false, so
// that one damaged row cannot break off the reading of the others.
bool deserialize(const std::string& text, MeterValue& meter_value) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    try {
        std::string error_code;
        std::string error_message;
        return MeterValueConverter().fromJson(doc, meter_value, error_code, error_message);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

MeterValuesManager::MeterValuesManager(ocpp::config::IOcppConfig& ocpp_config,
                                       ocpp::database::Database& database,
                                       IChargePointEventsHandler& events_handler,
                                       ocpp::helpers::ITimerPool& timer_pool,
                                       ocpp::helpers::WorkerThreadPool& worker_pool,
                                       Connectors& connectors,
                                       GenericMessageSender& msg_sender,
                                       IRequestFifo& fifo,
                                       IStatusManager& status_manager,
                                       ITriggerMessageManager& trigger_manager,
                                       IConfigManager& config_manager)
    : m_ocpp_config(ocpp_config),
      m_database(database),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_connectors(connectors),
      m_msg_sender(msg_sender),
      m_fifo(fifo),
      m_status_manager(status_manager),
      m_guard(),
      m_clock_aligned_timer(timer_pool, "Clock Aligned"),
      m_db_mutex(),
      m_find_query(),
      m_delete_query(),
      m_insert_query(),
      m_rekey_query() {
    // The table and the statements must exist before the handlers and listeners below are
    // registered, as the jobs those start use them.
    initDatabaseTable();
    // Both trigger interfaces are bases of this class, so the casts pick which one each
    // registration is meant for.
    trigger_manager.registerHandler(MessageTrigger::MeterValues,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::MeterValues,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));
    m_clock_aligned_timer.setCallback(m_guard.wrap([this] { processClockAligned(); }));
    config_manager.registerConfigChangedListener("ClockAlignedDataInterval", *this);
    config_manager.registerConfigChangedListener("MeterValueSampleInterval", *this);
    configureClockAlignedTimer();
    // A transaction open from an earlier run is sampled once its owner takes it up again: until
    // then nothing says it still runs
    for (const auto& connector : m_connectors.getConnectors()) {
        // The id is copied into the callback, which looks the connector up again when it runs and
        // keeps no reference to the loop variable.
        const unsigned int id = connector->id;
        connector->meter_values_timer.setCallback(m_guard.wrap([this, id] { processSampled(id); }));
    }
}

MeterValuesManager::~MeterValuesManager() { stop(); }

// The guard closes first, so a timer that still fires while the others are being stopped can no
// longer queue work. The sampling timers live in the connectors and their callbacks hold `this`,
// hence they have to be stopped before this object goes away.
void MeterValuesManager::stop() {
    m_guard.close();
    m_clock_aligned_timer.stop();
    for (const auto& connector : m_connectors.getConnectors()) {
        connector->meter_values_timer.stop();
    }
}

// Prepares the four statements that the other methods reuse, then deletes stop samples left from
// transactions that are no longer open. A failure to create the table is only logged, which is why
// users of the statements test them for null.
void MeterValuesManager::initDatabaseTable() {
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS TxMeterValues ([id] INTEGER PRIMARY KEY AUTOINCREMENT, [connector_id] INTEGER, "
        "[transaction_id] INTEGER, [meter_value] VARCHAR(1024));");
    if (!create || !create->exec()) {
        OCPP_LOG_ERROR << "Could not create transaction meter values table : " << m_database.lastError();
    }
    create.reset();
    std::unique_lock<std::mutex> lock(m_db_mutex);
    m_find_query = m_database.query(
        "SELECT meter_value FROM TxMeterValues WHERE connector_id=? AND transaction_id=? ORDER BY id ASC;");
    m_delete_query = m_database.query("DELETE FROM TxMeterValues WHERE connector_id=? AND transaction_id=?;");
    m_insert_query = m_database.query("INSERT INTO TxMeterValues VALUES (NULL, ?, ?, ?);");
    m_rekey_query =
        m_database.query("UPDATE TxMeterValues SET transaction_id=? WHERE connector_id=? AND transaction_id=?;");
    // The scan below locks each connector's mutex. Elsewhere that mutex is taken before the
    // database one, so holding this lock across the scan would turn the order round and could
    // deadlock.
    lock.unlock();

    // Samples of transactions no connector holds any more
    std::vector<std::pair<unsigned int, int>> stale;
    // Stale pairs are collected first and deleted after this query is released, so the table does
    // not change under a running SELECT.
    auto distinct = m_database.query("SELECT DISTINCT connector_id, transaction_id FROM TxMeterValues;");
    if (distinct && distinct->exec()) {
        for (bool row = distinct->hasRows(); row; row = distinct->next()) {
            const unsigned int connector_id = distinct->getUInt32(0);
            const int transaction_id = distinct->getInt32(1);
            Connector* connector = m_connectors.getConnector(connector_id);
            bool open = false;
            if (connector != nullptr) {
                std::lock_guard<std::mutex> connector_lock(connector->mutex);
                // If connector 1 holds transaction 42, the rows of (1, 42) stay and those of (1,
                // 41) are deleted. Rows of a connector that is unknown or has no transaction are
                // deleted too.
                open = (connector->transaction_id != 0) && (connector->transaction_id == transaction_id);
            }
            if (!open) {
                stale.emplace_back(connector_id, transaction_id);
            }
        }
    }
    distinct.reset();
    lock.lock();
    for (const auto& entry : stale) {
        OCPP_LOG_INFO << "Cleaning meter values associated to not ongoing transaction : " << entry.second
                      << " (connector " << entry.first << ")";
        if (m_delete_query) {
            // Parameter indexes start at 0 for the first question mark of the statement.
            m_delete_query->bind(0, entry.first);
            m_delete_query->bind(1, entry.second);
            m_delete_query->exec();
            m_delete_query->reset();
        }
    }
}

// The guard is used twice: the test avoids queueing work after stop(), and the wrapper covers a
// job that was queued before the guard closed but runs later.
void MeterValuesManager::queueJob(std::function<void()> job) {
    if (m_guard.isOpen()) {
        m_worker_pool.run<void>(m_guard.wrap(std::move(job)));
    }
}

namespace {
/** @brief Id of the transaction running on the connector, not set when none runs */
Optional<int> runningTransaction(Connector& connector) {
    // The id is a snapshot: the transaction may end as soon as the lock is released, so
    // keepRecordOf compares it again before it writes. Only 0 means no transaction; a negative id
    // counts as a running one.
    std::lock_guard<std::mutex> lock(connector.mutex);
    return (connector.transaction_id != 0) ? Optional<int>(connector.transaction_id) : Optional<int>();
}

/** @brief Whether a sampled value is one of the listed measurands (a measurand listed without phase takes every phase) */
bool isListed(const SampledValue& sample, const MeasurandList& measurands) {
    // A sample without measurand counts as Energy.Active.Import.Register, the default of OCPP 1.6.
    // With Voltage listed for phase L1, a Voltage sample of L2 or one without phase is not taken;
    // with Voltage listed alone, both are.
    const Measurand measurand =
        sample.measurand.isSet() ? sample.measurand.value() : Measurand::EnergyActiveImportRegister;
    for (const auto& listed : measurands) {
        if ((listed.first == measurand) &&
            (!listed.second.isSet() || (sample.phase.isSet() && (sample.phase.value() == listed.second.value())))) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Filters the given values, then hands them to the message queue or to a job, so the caller never
// waits for the network. True means that the values were accepted or that the filter left nothing
// to send; false means a bad connector or an empty list.
bool MeterValuesManager::sendMeterValues(unsigned int connector_id, const std::vector<MeterValue>& values) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (!m_connectors.isValid(connector_id) || (connector == nullptr) || values.empty()) {
        return false;
    }
    MeterValuesReq request;
    request.connectorId = connector_id;
    request.transactionId = runningTransaction(*connector);
    // Periodic samples carry only the measurands the central system asked for
    const MeasurandList sampled =
        computeMeasurandList(m_ocpp_config.meterValuesSampledData(), m_ocpp_config.meterValuesSampledDataMaxLength());
    for (const MeterValue& value : values) {
        MeterValue kept;
        kept.timestamp = value.timestamp;
        for (const SampledValue& sample : value.sampledValue) {
            // A sample without context counts as periodic, the OCPP default. Samples with another
            // context, such as a transaction begin or a trigger, pass whatever the configured list
            // says.
            const bool periodic =
                !sample.context.isSet() || (sample.context.value() == ReadingContext::SamplePeriodic);
            if (!periodic || isListed(sample, sampled)) {
                kept.sampledValue.push_back(sample);
            }
        }
        // A meter value whose samples were all filtered out is dropped whole, so no request
        // carries an entry without samples.
        if (!kept.sampledValue.empty()) {
            request.meterValue.push_back(std::move(kept));
        }
    }
    if (request.meterValue.empty()) {
        return true;
    }
    // The reading is the transaction's last record, whether it reaches the central system or not
    keepRecordOf(request);
    if (request.transactionId.isSet()) {
        // A transaction's reading goes out through the transaction message queue, as the stack's
        // own samples do: behind its start (to go out with its id) and its older messages, and
        // never on the caller's thread, which must not wait for the central system
        queueSampled(request);
        return true;
    }
    // The job owns a copy of the request, as this method has returned by the time it runs. Outside
    // a transaction the values get a single attempt: without an answer they are logged and not
    // queued again.
    queueJob([this, request, connector_id] {
        MeterValuesConf response;
        std::string error_code;
        std::string error_message;
        if (m_msg_sender.call(METER_VALUES_ACTION, request, response, error_code, error_message, nullptr,
                              connector_id) != CallResult::Ok) {
            OCPP_LOG_WARNING << "MeterValues of connector " << connector_id << " got no answer";
        }
    });
    return true;
}

// The first sample comes one full interval after this call, not on a clock boundary. With an
// interval of 0 sampling is off and the timer is left alone.
void MeterValuesManager::startSampledMeterValues(unsigned int connector_id) {
    const std::chrono::seconds interval = m_ocpp_config.meterValueSampleInterval();
    Connector* connector = m_connectors.getConnector(connector_id);
    if ((interval.count() > 0) && (connector != nullptr)) {
        connector->meter_values_timer.start(interval, false);
    }
}

void MeterValuesManager::stopSampledMeterValues(unsigned int connector_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector != nullptr) {
        connector->meter_values_timer.stop();
    }
}

// Takes only the database mutex, so a caller may already hold the connector's. Any failure gives
// an empty or shorter list, never an exception from a damaged row.
std::vector<MeterValue> MeterValuesManager::getTxStopMeterValues(unsigned int connector_id, int transaction_id) {
    std::vector<MeterValue> values;
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_find_query || !m_find_query->bind(0, connector_id) || !m_find_query->bind(1, transaction_id)) {
        return values;
    }
    if (m_find_query->exec()) {
        // The rows come in the order of their insertion, as the query sorts by the ascending row
        // id.
        for (bool row = m_find_query->hasRows(); row; row = m_find_query->next()) {
            MeterValue value;
            if (!m_find_query->isNull(0) && deserialize(m_find_query->getString(0), value)) {
                values.push_back(std::move(value));
            } else {
                OCPP_LOG_ERROR << "Skipping a damaged stop sample of connector " << connector_id << " (transaction "
                               << transaction_id << ")";
            }
        }
    }
    // The statement is shared and reused: without the reset it would stay on its old result when
    // the next caller binds new values.
    m_find_query->reset();
    return values;
}

void MeterValuesManager::removeTxStopMeterValues(unsigned int connector_id, int transaction_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // The chain stops at the first failed bind, so the DELETE never runs with a connector or
    // transaction id left over from an earlier call.
    if (m_delete_query && m_delete_query->bind(0, connector_id) && m_delete_query->bind(1, transaction_id) &&
        !m_delete_query->exec()) {
        OCPP_LOG_ERROR << "Could not delete the stop samples of connector " << connector_id << " : "
                       << m_delete_query->lastError();
    }
    if (m_delete_query) {
        m_delete_query->reset();
    }
}

void MeterValuesManager::rekeyTxStopMeterValues(unsigned int connector_id, int provisional_id, int transaction_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // The new id is bound first, as it belongs to the SET part. For connector 1, provisional id -3
    // and given id 57, the rows of (1, -3) become rows of (1, 57); their row ids do not change, so
    // the samples keep their order.
    if (m_rekey_query && m_rekey_query->bind(0, transaction_id) && m_rekey_query->bind(1, connector_id) &&
        m_rekey_query->bind(2, provisional_id) && !m_rekey_query->exec()) {
        OCPP_LOG_ERROR << "Could not move the stop samples of connector " << connector_id << " to transaction "
                       << transaction_id << " : " << m_rekey_query->lastError();
    }
    if (m_rekey_query) {
        m_rekey_query->reset();
    }
}

// True only says that the message is handled here: the samples are taken later, in a job, and may
// still yield nothing. Without a connector id every connector is sampled.
bool MeterValuesManager::onTriggerMessage(MessageTrigger message, const Optional<unsigned int>& connector_id) {
    if (message != MessageTrigger::MeterValues) {
        return false;
    }
    std::vector<unsigned int> ids;
    if (connector_id.isSet()) {
        ids.push_back(connector_id.value());
    } else {
        for (const auto& connector : m_connectors.getConnectors()) {
            ids.push_back(connector->id);
        }
    }
    processTriggered(std::move(ids));
    return true;
}

// The extended trigger asks for the same samples, so it is mapped onto the basic one.
bool MeterValuesManager::onTriggerMessage(MessageTriggerEnumType message, const Optional<unsigned int>& connector_id) {
    if (message != MessageTriggerEnumType::MeterValues) {
        return false;
    }
    return onTriggerMessage(MessageTrigger::MeterValues, connector_id);
}

void MeterValuesManager::configurationValueChanged(const std::string& key) {
    // Keys are compared in lower case, so the spelling used by the sender of the change does not
    // matter.
    const std::string name = ocpp::helpers::tolower(key);
    if (name == "metervaluesampleinterval") {
        const std::chrono::seconds interval = m_ocpp_config.meterValueSampleInterval();
        for (const auto& connector : m_connectors.getConnectors()) {
            if (interval.count() == 0) {
                connector->meter_values_timer.stop();
                OCPP_LOG_INFO << "Meter values disabled on connector " << connector->id;
                continue;
            }
            bool in_transaction = false;
            {
                std::lock_guard<std::mutex> lock(connector->mutex);
                in_transaction = (connector->transaction_id != 0);
            }
            // Only connectors with a running transaction are re-armed. The others need nothing,
            // since startSampledMeterValues reads the new interval when their next transaction
            // begins.
            if (in_transaction) {
                OCPP_LOG_INFO << "Configure meter values on connector " << connector->id
                              << " : interval in seconds = " << interval.count();
                // The first shot is aligned to the clock, and processSampled then switches to the
                // plain period. With 900 s set at 10:07:30, the timer fires after 450 s, at
                // 10:15:00, and every 900 s from there.
                connector->meter_values_timer.restart(alignedDelay(std::time(nullptr), interval), false);
            }
        }
    } else if (name == "clockaligneddatainterval") {
        if (m_ocpp_config.clockAlignedDataInterval().count() == 0) {
            m_clock_aligned_timer.stop();
            OCPP_LOG_INFO << "Clock aligned meter values disabled";
        } else {
            configureClockAlignedTimer();
        }
    }
}

// Keeps the order of the text and does not remove duplicates. An empty text or one made of spaces
// gives an empty list, which callers take as nothing to sample.
MeasurandList MeterValuesManager::computeMeasurandList(const std::string& text, unsigned int max_count) {
    MeasurandList list;
    std::string compact;
    std::remove_copy(text.begin(), text.end(), std::back_inserter(compact), ' ');
    if (compact.empty()) {
        return list;
    }
    std::vector<std::string> items;
    size_t begin = 0;
    while (true) {
        const size_t comma = compact.find(',', begin);
        items.push_back(compact.substr(begin, (comma == std::string::npos) ? std::string::npos : comma - begin));
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    // The cut comes before the validity check, so unknown items use up places: with a limit of 1,
    // an unknown name followed by Voltage gives an empty list.
    if (items.size() > max_count) {
        items.resize(max_count);
    }
    for (const auto& item : items) {
        // Measurand names contain dots themselves, so the last part is split off only if it is a
        // valid phase. "Voltage.L1" becomes Voltage with phase L1, while
        // "Energy.Active.Import.Register" fails that test, as Register is no phase, and is looked
        // up whole below.
        const size_t dot = item.rfind('.');
        if (dot != std::string::npos) {
            const std::string phase = item.substr(dot + 1);
            const std::string measurand = item.substr(0, dot);
            if (PhaseHelper.isValid(phase) && MeasurandHelper.isValid(measurand)) {
                list.emplace_back(MeasurandHelper.fromString(measurand), Optional<Phase>(PhaseHelper.fromString(phase)));
                continue;
            }
        }
        if (MeasurandHelper.isValid(item)) {
            list.emplace_back(MeasurandHelper.fromString(item), Optional<Phase>());
        }
    }
    return list;
}

// At 10:07:30 with an interval of 900 s, 36450 s have passed since midnight; the remainder is 450,
// so the delay is 450 s. Exactly on a boundary the remainder is 0 and the delay is a full
// interval, which keeps a timer from firing twice for the same instant. An interval of 0 or less
// gives 0, so callers test for it first.
std::chrono::seconds MeterValuesManager::alignedDelay(std::time_t now, std::chrono::seconds interval) {
    if (interval.count() <= 0) {
        return std::chrono::seconds(0);
    }
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // With -1 mktime works out itself whether daylight saving time applied at midnight, which may
    // differ from now on the day of a change.
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    const long long elapsed = static_cast<long long>(now - midnight);
    // The second modulo keeps the remainder from 0 to interval - 1 even if the elapsed time were
    // negative, as % takes the sign of the dividend in C++.
    const long long remainder = ((elapsed % interval.count()) + interval.count()) % interval.count();
    return std::chrono::seconds(interval.count() - remainder);
}

void MeterValuesManager::keepPeriod(ocpp::helpers::Timer& timer, std::chrono::seconds interval) {
    if (interval.count() <= 0) {
        timer.stop();
    } else if (timer.getInterval() != std::chrono::milliseconds(interval)) {
        timer.restart(interval, false);
    }
}

void MeterValuesManager::configureClockAlignedTimer() {
    // Stopping comes before the test, so that an interval of 0 leaves no old timer running.
    m_clock_aligned_timer.stop();
    const std::chrono::seconds interval = m_ocpp_config.clockAlignedDataInterval();
    if (interval.count() <= 0) {
        return;
    }
    OCPP_LOG_INFO << "Configure clock aligned meter values : interval in seconds = " << interval.count();
    m_clock_aligned_timer.start(alignedDelay(std::time(nullptr), interval), false);
}

void MeterValuesManager::processClockAligned() {
    queueJob([this] {
        // The timer is re-armed before the registration is tested, so the clock-aligned rhythm
        // holds even while the samples themselves are skipped.
        keepPeriod(m_clock_aligned_timer, m_ocpp_config.clockAlignedDataInterval());
        if (m_status_manager.getRegistrationStatus() != RegistrationStatus::Accepted) {
            return;
        }
        const MeasurandList measurands =
            computeMeasurandList(m_ocpp_config.meterValuesAlignedData(), m_ocpp_config.meterValuesAlignedDataMaxLength());
        // Each list on its own: stop samples are kept also when no aligned value is sent
        std::vector<MeterValuesReq> requests;
        if (!measurands.empty()) {
            for (const auto& connector : m_connectors.getConnectors()) {
                requests.emplace_back();
                // The request is filled in place and taken off again when no value was read, so
                // the list holds only requests with at least one sample.
                if (!sampleRequest(connector->id, measurands, ReadingContext::SampleClock, runningTransaction(*connector),
                                   requests.back())) {
                    requests.pop_back();
                }
            }
        }
        const MeasurandList stop_measurands =
            computeMeasurandList(m_ocpp_config.stopTxnAlignedData(), m_ocpp_config.stopTxnAlignedDataMaxLength());
        // Ties each reading to the transaction id seen before it was taken, since the writing
        // happens later.
        struct StopSample {
            unsigned int connector_id;
            int transaction_id;
            MeterValue value;
        };
        std::vector<StopSample> stop_samples;
        if (!stop_measurands.empty()) {
            for (const auto& connector : m_connectors.getConnectors()) {
                int transaction_id = 0;
                {
                    std::lock_guard<std::mutex> lock(connector->mutex);
                    transaction_id = connector->transaction_id;
                }
                StopSample sample{connector->id, transaction_id, MeterValue()};
                if ((transaction_id != 0) &&
                    fillMeterValue(connector->id, stop_measurands, sample.value, ReadingContext::SampleClock)) {
                    stop_samples.push_back(std::move(sample));
                }
            }
        }
        // A transaction's aligned reading is its last record, kept before it may go out
        for (const MeterValuesReq& request : requests) {
            keepRecordOf(request);
        }
        // The readings are taken first: the writes of the turn are one transaction
        ocpp::database::Database::Transaction transaction(m_database);
        for (const MeterValuesReq& request : requests) {
            queueSampled(request);
        }
        for (const StopSample& sample : stop_samples) {
            storeStopSample(sample.connector_id, sample.transaction_id, sample.value);
        }
    });
}

// Runs for each shot of a connector's sampling timer. The transaction id is read before the
// readings and compared again before the writes, because the firmware is asked without the lock
// and the transaction may end in between.
void MeterValuesManager::processSampled(unsigned int connector_id) {
    queueJob([this, connector_id] {
        Connector* connector = m_connectors.getConnector(connector_id);
        if (connector == nullptr) {
            return;
        }
        keepPeriod(connector->meter_values_timer, m_ocpp_config.meterValueSampleInterval());
        const MeasurandList measurands =
            computeMeasurandList(m_ocpp_config.meterValuesSampledData(), m_ocpp_config.meterValuesSampledDataMaxLength());
        int transaction_id = 0;
        {
            std::lock_guard<std::mutex> lock(connector->mutex);
            transaction_id = connector->transaction_id;
        }
        if (transaction_id == 0) {
            // The transaction ended after this shot was taken
            return;
        }
        // Each list on its own: stop samples are kept also when no sampled value is sent
        MeterValuesReq request;
        // True guarantees exactly one meter value with at least one sample, which is what makes
        // the front() below valid.
        const bool sampled =
            !measurands.empty() && sampleRequest(connector_id, measurands, ReadingContext::SamplePeriodic,
                                                 Optional<int>(transaction_id), request);
        const MeasurandList stop_measurands =
            computeMeasurandList(m_ocpp_config.stopTxnSampledData(), m_ocpp_config.stopTxnSampledDataMaxLength());
        MeterValue stop_value;
        const bool stop_sampled = !stop_measurands.empty() &&
                                  fillMeterValue(connector_id, stop_measurands, stop_value, ReadingContext::SamplePeriodic);
        // The record gets the timestamp of the reading that is sent, so both agree; without such a
        // reading the current time stands in.
        const DateTime taken = sampled ? request.meterValue.front().timestamp : DateTime::now();
        const int meter = static_cast<int>(m_events_handler.getTxStartStopMeterValue(connector_id));
        // The readings are taken first, then the writes, under the connector's lock (taken before
        // the database's, as a stop does): the stop samples and the last record are one
        // transaction, committed before the sample is queued. A queued request may go out at
        // once, so the central system never holds a reading newer than the kept last record.
        std::lock_guard<std::mutex> lock(connector->mutex);
        // The transaction ended or got another id during the readings, so they are dropped:
        // nothing is stored or queued under an id the connector no longer holds.
        if (connector->transaction_id != transaction_id) {
            return;
        }
        {
            ocpp::database::Database::Transaction transaction(m_database);
            if (stop_sampled) {
                storeStopSample(connector_id, transaction_id, stop_value);
            }
            // This is done even when neither list gave a value, so the last record moves on with
            // every sampling of a running transaction.
            keepRecord(*connector, taken, meter);
        }
        if (sampled) {
            queueSampled(request);
        }
    });
}

// For callers that do not hold the connector's mutex, which is taken here. The meter is asked from
// the firmware before locking, and nothing is kept if the connector no longer runs the request's
// transaction.
void MeterValuesManager::keepRecordOf(const MeterValuesReq& request) {
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (!request.transactionId.isSet() || (connector == nullptr) || request.meterValue.empty()) {
        return;
    }
    const DateTime taken = request.meterValue.back().timestamp;
    const int meter = static_cast<int>(m_events_handler.getTxStartStopMeterValue(request.connectorId));
    std::lock_guard<std::mutex> lock(connector->mutex);
    if (connector->transaction_id == request.transactionId.value()) {
        keepRecord(*connector, taken, meter);
    }
}

// If the start is stamped 10:00:05 and the reading was taken at 10:00:03, the record is kept as of
// 10:00:05. With a record of 10:05:00 already there, a reading of 10:04:58 is ignored, while one
// of the same time replaces it. Jobs may finish out of order, and this keeps the record from going
// back in time.
void MeterValuesManager::keepRecord(Connector& connector, const DateTime& taken, int meter) {
    // A start may be stamped with a later second than the clock's (a free one): a reading taken
    // before it counts as of that start, so the record never falls behind a reading sent
    const DateTime at = (taken < connector.transaction_start) ? connector.transaction_start : taken;
    if (at < connector.transaction_last_record) {
        return;
    }
    connector.transaction_last_record = at;
    connector.transaction_last_meter = meter;
    m_connectors.saveConnector(connector);
}

void MeterValuesManager::processTriggered(std::vector<unsigned int> connector_ids) {
    // One job for every connector of the trigger: one wait holds one worker
    queueJob([this, connector_ids = std::move(connector_ids)] {
        // The trigger's answer leaves first
        std::this_thread::sleep_for(TRIGGER_DELAY);
        // The configuration is read after the wait, so a change made in the meantime already
        // counts.
        const std::string text = m_ocpp_config.meterValuesSampledData();
        const MeasurandList measurands = computeMeasurandList(text, m_ocpp_config.meterValuesSampledDataMaxLength());
        if (measurands.empty()) {
            return;
        }
        OCPP_LOG_INFO << "Triggered meter values : " << text;
        for (unsigned int connector_id : connector_ids) {
            Connector* connector = m_connectors.getConnector(connector_id);
            MeterValuesReq request;
            // A transaction running on the connector owns its meter values
            if (m_connectors.isValid(connector_id) && (connector != nullptr) &&
                sampleRequest(connector_id, measurands, ReadingContext::Trigger, runningTransaction(*connector),
                              request)) {
                keepRecordOf(request);
                // A transaction's reading is sent directly only if its id is not negative and the
                // queue is empty. With id 57 and an empty queue it goes out at once; with id -3,
                // or with older messages waiting, it is queued behind them to keep their order.
                if (request.transactionId.isSet() && ((request.transactionId.value() < 0) || !m_fifo.empty())) {
                    queueSampled(request);
                    continue;
                }
                MeterValuesConf response;
                std::string error_code;
                std::string error_message;
                // The result is not used: a triggered reading without an answer is not repeated.
                m_msg_sender.call(METER_VALUES_ACTION, request, response, error_code, error_message, nullptr,
                                  connector_id);
            }
        }
    });
}

// Asks the event handler for each measurand in turn and gathers the samples under one timestamp,
// taken before the first reading. A measurand that cannot be read is left out without spoiling the
// others; false means that none gave a sample.
bool MeterValuesManager::fillMeterValue(unsigned int connector_id,
                                        const MeasurandList& measurands,
                                        MeterValue& meter_value,
                                        ReadingContext context) {
    meter_value.timestamp = DateTime::now();
    meter_value.sampledValue.clear();
    for (const auto& measurand : measurands) {
        const size_t before = meter_value.sampledValue.size();
        if (!m_events_handler.getMeterValue(connector_id, measurand, meter_value)) {
            // Removes what a failed call had already appended. The minimum matters if the handler
            // shortened the list: a plain resize to the old size would then add blank samples.
            meter_value.sampledValue.resize(std::min(before, meter_value.sampledValue.size()));
            continue;
        }
        // Only the samples this call added are labelled: with 2 before and 5 after, entries 2 to
        // 4. Context and measurand are set here whatever the handler wrote; the phase stays as the
        // handler left it.
        for (size_t i = before; i < meter_value.sampledValue.size(); i++) {
            meter_value.sampledValue[i].context = context;
            meter_value.sampledValue[i].measurand = measurand.first;
        }
    }
    return !meter_value.sampledValue.empty();
}

// The request is already partly filled when this returns false, so callers must discard it then.
bool MeterValuesManager::sampleRequest(unsigned int connector_id,
                                       const MeasurandList& measurands,
                                       ReadingContext context,
                                       const Optional<int>& transaction_id,
                                       MeterValuesReq& request) {
    request.connectorId = connector_id;
    request.transactionId = transaction_id;
    request.meterValue.resize(1);
    return fillMeterValue(connector_id, measurands, request.meterValue.front(), context);
}

void MeterValuesManager::queueSampled(const MeterValuesReq& request) {
    rapidjson::Document payload;
    payload.SetObject();
    MeterValuesReqConverter converter;
    converter.setAllocator(&payload.GetAllocator());
    // Only a request that converts completely is pushed, under its connector's id.
    if (converter.toJson(request, payload)) {
        m_fifo.push(request.connectorId, METER_VALUES_ACTION, payload);
    }
}

void MeterValuesManager::storeStopSample(unsigned int connector_id, int transaction_id, const MeterValue& meter_value) {
    // The text is built before locking, so the database mutex is held just for the statement.
    const std::string text = serialize(meter_value);
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_insert_query) {
        return;
    }
    if (!m_insert_query->bind(0, connector_id) || !m_insert_query->bind(1, transaction_id) ||
        !m_insert_query->bind(2, text) || !m_insert_query->exec()) {
        OCPP_LOG_ERROR << "Could not store a stop sample of connector " << connector_id << " : "
                       << m_insert_query->lastError();
    }
    // The reset follows success and failure alike, so the next sample can be bound to the same
    // statement.
    m_insert_query->reset();
}

}  // namespace chargepoint
}  // namespace ocpp
