/*
 * Registers the charge point with the central system, keeps the registration alive with heartbeats
 * and reports connector status changes. Timers never send by themselves: their callbacks queue
 * jobs on the worker pool, and those jobs make the calls and wait for the answers. An accepted
 * boot first reports every connector, then starts the heartbeat; after a later reconnection only
 * the connectors whose status differs from the last one notified are reported. Connector data is
 * read and changed under each connector's mutex, which is released while a message is on its way.
 * One guard covers timer callbacks and jobs, so stop() can shut them all off.
 */
#include "chargepoint/ocpp16/status/status_manager.h"

#include <algorithm>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "tools/config/iinternal_config_manager.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"

using namespace ocpp::messages;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

namespace {

// The stored value is found again by this exact text: changing it would orphan what earlier runs
// have saved.
const std::string LAST_REGISTRATION_STATUS_KEY = "LastRegistrationStatus";

/** Text of a registration status, empty outside the known values */
std::string registrationText(RegistrationStatus status) {
    // The status comes from a received message, so a value outside the enumeration must not reach
    // the text conversion.
    switch (status) {
        case RegistrationStatus::Accepted:
        case RegistrationStatus::Pending:
        case RegistrationStatus::Rejected:
            return RegistrationStatusHelper.toString(status);
        default:
            return "";
    }
}

// N is deduced from the field, so one function serves optional strings of different maximum
// lengths. The field counts as set even for an empty value.
template <std::size_t N>
void setCut(Optional<CiStringType<N>>& field, const std::string& value) {
    field.setValue().assign(value);
}

}  // namespace

// Before C++17 a static constexpr member needs this definition as soon as it is bound to a
// reference, as may happen when it is passed to a timer.
constexpr std::chrono::milliseconds StatusManager::TRIGGER_DELAY;

// Starts as Rejected and not forced, so the first connection goes through a BootNotification. The
// timer callbacks are installed before the handlers are registered: a trigger that arrives at once
// finds its timer ready to work.
StatusManager::StatusManager(const ocpp::config::IChargePointConfig& stack_config,
                             ocpp::config::IOcppConfig& ocpp_config,
                             IChargePointEventsHandler& events_handler,
                             ocpp::config::IInternalConfigManager& internal_config,
                             ocpp::helpers::ITimerPool& timer_pool,
                             ocpp::helpers::WorkerThreadPool& worker_pool,
                             Connectors& connectors,
                             IMessageDispatcher& msg_dispatcher,
                             GenericMessageSender& msg_sender,
                             const GenericMessagesConverter& messages_converter,
                             ITriggerMessageManager& trigger_manager)
    : GenericMessageHandler<ChangeAvailabilityReq, ChangeAvailabilityConf>(CHANGE_AVAILABILITY_ACTION,
                                                                           messages_converter),
      m_stack_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_internal_config(internal_config),
      m_worker_pool(worker_pool),
      m_connectors(connectors),
      m_msg_sender(msg_sender),
      m_registration_status(RegistrationStatus::Rejected),
      m_force_registration_status(false),
      m_boot_accepted(false),
      m_guard(),
      m_boot_notification_timer(timer_pool, "Boot notification"),
      m_heartbeat_timer(timer_pool, "Heartbeat"),
      m_trigger_timer(timer_pool, "Triggered messages"),
      m_triggered_mutex(),
      m_triggered() {
    // The outer wrap covers the timer callback, and queue() wraps the job again, since the guard
    // may close between the two. Sending directly here would hold up the timer's thread until the
    // central system answers.
    m_boot_notification_timer.setCallback(m_guard.wrap([this] { queue([this] { bootNotificationProcess(); }); }));
    m_heartbeat_timer.setCallback(m_guard.wrap([this] { queue([this] { heartBeatProcess(); }); }));
    // Swapping the list out keeps the lock short, and queue() runs without it. A job added after
    // the swap stays in m_triggered for the next expiry, which trigger() arms.
    m_trigger_timer.setCallback(m_guard.wrap([this] {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(m_triggered_mutex);
            jobs.swap(m_triggered);
        }
        for (auto& job : jobs) {
            queue(std::move(job));
        }
    }));

    // The two trigger families have separate handler interfaces, both implemented here: the cast
    // picks the one that belongs to the message type.
    trigger_manager.registerHandler(MessageTrigger::BootNotification,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTrigger::Heartbeat,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTrigger::StatusNotification,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::BootNotification,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::Heartbeat,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::StatusNotification,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));

    // Comes last because requests may arrive from here on, and they need the members and callbacks
    // above.
    msg_dispatcher.registerHandler(CHANGE_AVAILABILITY_ACTION, *this, false);
}

StatusManager::~StatusManager() { stop(); }

// The order matters: once the guard is closed queue() drops new jobs, so nothing can arm a timer
// again after it has been stopped below. Also called by the destructor, while the members still
// exist.
void StatusManager::stop() {
    // Jobs first: a running job may still start a timer
    m_guard.close();
    m_trigger_timer.stop();
    m_heartbeat_timer.stop();
    m_boot_notification_timer.stop();
    // These timers belong to the connectors and may outlive this object, but their callbacks
    // capture it.
    for (const auto& connector : m_connectors.getConnectors()) {
        connector->status_timer.stop();
    }
    std::lock_guard<std::mutex> lock(m_triggered_mutex);
    m_triggered.clear();
}

// The check avoids handing over useless jobs; the wrap is what protects, because the guard can
// close after the check and before the job runs.
void StatusManager::queue(std::function<void()> job) {
    if (m_guard.isOpen()) {
        m_worker_pool.run<void>(m_guard.wrap(std::move(job)));
    }
}

// Forcing Accepted lets status changes go out at once, yet the flag sends the next connection
// through the boot path all the same. An answered BootNotification clears the flag.
void StatusManager::forceRegistrationStatus(RegistrationStatus status) {
    m_registration_status = status;
    m_force_registration_status = true;
}

// On a loss of the link the boot and heartbeat timers stop, while the status timers keep their
// course. When the link returns, a registration still accepted needs no new boot, only the changes
// missed meanwhile.
void StatusManager::updateConnectionStatus(bool connected) {
    if (!connected) {
        m_boot_notification_timer.stop();
        m_heartbeat_timer.stop();
        return;
    }
    if (m_force_registration_status || (m_registration_status != RegistrationStatus::Accepted)) {
        // A pending expiry stands
        m_boot_notification_timer.start(std::chrono::milliseconds(1), true);
    } else {
        // Queued, not called: the step sends messages and waits for answers, which would block
        // whoever reports the connection.
        queue([this] { reconnectionStep(); });
    }
}

// Shared by the regular and the triggered BootNotification, so both tell the same identity. Model
// and vendor are plain fields of the request; the others are optional ones.
void StatusManager::fillBootNotification(BootNotificationReq& request) const {
    setCut(request.chargeBoxSerialNumber, m_stack_config.chargeBoxSerialNumber());
    request.chargePointModel.assign(m_stack_config.chargePointModel());
    setCut(request.chargePointSerialNumber, m_stack_config.chargePointSerialNumber());
    request.chargePointVendor.assign(m_stack_config.chargePointVendor());
    setCut(request.firmwareVersion, m_stack_config.firmwareVersion());
    setCut(request.iccid, m_stack_config.iccid());
    setCut(request.imsi, m_stack_config.imsi());
    setCut(request.meterSerialNumber, m_stack_config.meterSerialNumber());
}

void StatusManager::persistRegistrationStatus(RegistrationStatus status) {
    m_internal_config.setKey(LAST_REGISTRATION_STATUS_KEY, registrationText(status));
}

// An interval of 300 is saved in the configuration and returned, so later reconnections and resets
// use 300 s too. An interval of 0 leaves the configuration alone and returns its value.
std::chrono::seconds StatusManager::heartbeatPeriod(const BootNotificationConf& response) {
    if (response.interval == 0) {
        return m_ocpp_config.heartbeatInterval();
    }
    const std::chrono::seconds period(response.interval);
    m_ocpp_config.heartbeatInterval(period);
    return period;
}

// With restart the period begins anew from now; without it a heartbeat that is already pending
// keeps its expiry. The timer is periodic, so one call is enough until it is stopped.
void StatusManager::startHeartbeat(std::chrono::seconds period, bool restart) {
    if (period.count() <= 0) {
        // No period, no heartbeat: a 0 ms periodic timer would fire for ever
        m_heartbeat_timer.stop();
        return;
    }
    const std::chrono::milliseconds interval = std::chrono::duration_cast<std::chrono::milliseconds>(period);
    if (restart) {
        m_heartbeat_timer.restart(interval, false);
    } else {
        m_heartbeat_timer.start(interval, false);
    }
}

// Runs as a job, after a connection or a retry delay. Once a boot has been accepted in this run, a
// later pass only does the reconnection step. Otherwise it sends the request, and either arms
// itself again after a failure or a refusal, or brings up the connectors and the heartbeat.
void StatusManager::bootNotificationProcess() {
    if (m_boot_accepted) {
        reconnectionStep();
        return;
    }

    BootNotificationReq request;
    fillBootNotification(request);
    // While the answer is awaited, changeStatus() then only stores changes. They are not lost: the
    // loop over the connectors tells the latest status after acceptance.
    m_registration_status = RegistrationStatus::Rejected;

    BootNotificationConf response;
    std::string error_code;
    std::string error_message;
    const CallResult result = m_msg_sender.call(BOOT_NOTIFICATION_ACTION, request, response, error_code,
                                                error_message, nullptr, 0);
    if (result != CallResult::Ok) {
        // No usable answer, so the response must not be read. A single expiry is armed, and the
        // next attempt arms its own.
        m_boot_notification_timer.start(m_stack_config.retryInterval(), true);
        return;
    }

    // Set before the connectors are notified: a change made meanwhile is then notified too
    m_registration_status = response.status;
    if (response.status == RegistrationStatus::Accepted) {
        m_boot_accepted = true;
        // Id 0 is the charge point itself, hence the inclusive bound: with two connectors it runs
        // for 0, 1 and 2. The stored status is settled before each notification, so that a
        // leftover from the earlier run is not reported.
        for (unsigned int id = 0; id <= m_connectors.getCount(); id++) {
            takeStoredStatus(id);
            statusNotificationProcess(id);
        }
        startHeartbeat(heartbeatPeriod(response), false);
    } else {
        // An interval of 0 would make a tight loop: wait at least the retry interval
        const std::chrono::milliseconds interval = std::max<std::chrono::milliseconds>(
            std::chrono::seconds(response.interval), m_stack_config.retryInterval());
        // With a retry interval of 30 s, an answer of 0 or 10 waits 30 s and an answer of 60 waits
        // 60 s.
        m_boot_notification_timer.start(interval, true);
    }

    OCPP_LOG_INFO << "Registration status : " << registrationText(response.status);
    m_force_registration_status = false;
    persistRegistrationStatus(response.status);
    m_events_handler.bootNotification(response.status, response.currentTime);
    if (response.status == RegistrationStatus::Accepted) {
        std::function<void()> accepted;
        {
            // Copied under the lock and called outside it, so the callback may itself call
            // setAcceptedCallback() without blocking.
            std::lock_guard<std::mutex> lock(m_accepted_mutex);
            accepted = m_accepted;
        }
        if (accepted) {
            accepted();
        }
    }
}

// Set it before the connection: an acceptance already handled is not replayed to a callback that
// comes later.
void StatusManager::setAcceptedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_accepted_mutex);
    m_accepted = std::move(callback);
}

// Settles the status of a connector that has not had one set in this run. Unavailable comes before
// Charging, then Reserved, then Available: a connector with a transaction on an inoperative
// station becomes Unavailable.
void StatusManager::takeStoredStatus(unsigned int connector_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    Connector* charge_point = m_connectors.getChargePointConnector();
    if ((connector == nullptr) || (charge_point == nullptr)) {
        return;
    }
    bool station_inoperative = false;
    // The station's lock is released before the connector's is taken: the two are never held
    // together here, so no lock order has to be kept. For the station itself its own availability,
    // tested below, is enough.
    if (connector != charge_point) {
        std::lock_guard<std::mutex> lock(charge_point->mutex);
        station_inoperative = (charge_point->availability == AvailabilityType::Inoperative);
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // A status reported since the start is newer than anything that could be derived from storage,
    // so it wins.
    if (connector->status_set) {
        return;
    }
    // A status not told since the restart was the earlier run's: what is stored of the connector
    // tells what it is now
    ChargePointStatus status = ChargePointStatus::Available;
    if (station_inoperative || (connector->availability == AvailabilityType::Inoperative)) {
        status = ChargePointStatus::Unavailable;
    } else if ((connector != charge_point) && (connector->transaction_id != 0)) {
        // Connector 0 is left out: a transaction id does not make the station as a whole Charging.
        status = ChargePointStatus::Charging;
    } else if (!connector->reservation_id_tag.empty()) {
        status = ChargePointStatus::Reserved;
    }
    // Marked even if the status proves right, so a second pass does not derive it again. In that
    // case timestamp and error code stay as stored and nothing is written.
    connector->status_set = true;
    if (connector->status == status) {
        return;
    }
    connector->status = status;
    connector->error_code = ChargePointErrorCode::NoError;
    connector->status_timestamp = DateTime::now();
    connector->info.clear();
    connector->vendor_id.clear();
    connector->vendor_error_code.clear();
    m_connectors.saveConnector(*connector);
}

// The triggered variant. A failed call changes nothing: the registration status and a pending boot
// retry stand, and no retry of its own is armed.
void StatusManager::sendBootNotification() {
    BootNotificationReq request;
    fillBootNotification(request);
    BootNotificationConf response;
    std::string error_code;
    std::string error_message;
    if (m_msg_sender.call(BOOT_NOTIFICATION_ACTION, request, response, error_code, error_message, nullptr, 0) !=
        CallResult::Ok) {
        return;
    }
    m_registration_status = response.status;
    startHeartbeat(heartbeatPeriod(response), true);
    m_force_registration_status = false;
    persistRegistrationStatus(response.status);
    if (response.status == RegistrationStatus::Accepted) {
        m_boot_notification_timer.stop();
    }
}

// Compares only the present status with the last one notified: a connector that went from
// Available to Charging and back while offline sends nothing.
void StatusManager::reconnectionStep() {
    for (const auto& connector : m_connectors.getConnectors()) {
        bool changed;
        {
            // The lock covers the comparison alone, because statusNotificationProcess() takes the
            // same mutex.
            std::lock_guard<std::mutex> lock(connector->mutex);
            changed = (connector->status != connector->last_notified_status);
        }
        if (changed) {
            statusNotificationProcess(connector->id);
        }
    }
    startHeartbeat(m_ocpp_config.heartbeatInterval(), false);
}

// A failed heartbeat needs no handling here: the periodic timer brings the next one. A successful
// one passes the central system's time on to the events handler.
void StatusManager::heartBeatProcess() {
    HeartbeatReq request;
    HeartbeatConf response;
    std::string error_code;
    std::string error_message;
    if (m_msg_sender.call(HEARTBEAT_ACTION, request, response, error_code, error_message, nullptr, 0) ==
        CallResult::Ok) {
        OCPP_LOG_INFO << "Heartbeat : " << response.currentTime.str();
        m_events_handler.datetimeReceived(response.currentTime);
    }
}

// Works in three steps: copy the connector's data under its lock, send without the lock, then
// record under the lock what was told. Holding the lock during the call would block status changes
// for as long as the answer takes.
void StatusManager::statusNotificationProcess(unsigned int connector_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return;
    }
    StatusNotificationReq request;
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        request.connectorId = connector->id;
        request.errorCode = connector->error_code;
        request.status = connector->status;
        request.timestamp = connector->status_timestamp;
        // Empty texts leave their optional fields unset, so they are absent from the message
        // rather than sent blank.
        if (!connector->info.empty()) {
            request.info.setValue().assign(connector->info);
        }
        if (!connector->vendor_id.empty()) {
            request.vendorId.setValue().assign(connector->vendor_id);
        }
        if (!connector->vendor_error_code.empty()) {
            request.vendorErrorCode.setValue().assign(connector->vendor_error_code);
        }
    }
    StatusNotificationConf response;
    std::string error_code;
    std::string error_message;
    if (m_msg_sender.call(STATUS_NOTIFICATION_ACTION, request, response, error_code, error_message, nullptr,
                          0) == CallResult::Ok) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        // Records what was sent, not the present status, which may have moved on. Say Charging is
        // sent while Available was the last notified, and the connector returns to Available
        // meanwhile: changeStatus() sees no difference and arms nothing. Once Charging is recorded
        // here, the difference shows and the timer is armed.
        connector->last_notified_status = request.status;
        // A change made while this one was on its way found the central system's view not yet
        // updated and scheduled nothing: it is told now, after the minimum duration
        const std::chrono::seconds duration = m_ocpp_config.minimumStatusDuration();
        if ((connector->status != request.status) && (duration.count() != 0) && !connector->status_timer.isStarted()) {
            armStatusTimer(*connector, duration);
        }
    }
}

bool StatusManager::updateConnectorStatus(unsigned int connector_id,
                                          ChargePointStatus status,
                                          ChargePointErrorCode error_code,
                                          const std::string& info,
                                          const std::string& vendor_id,
                                          const std::string& vendor_error) {
    // The null pointer means no expected status: the change applies whatever the connector's
    // present one is.
    return changeStatus(connector_id, nullptr, status, error_code, info, vendor_id, vendor_error);
}

bool StatusManager::updateConnectorStatusFrom(unsigned int connector_id,
                                              ChargePointStatus expected,
                                              ChargePointStatus status) {
    return changeStatus(connector_id, &expected, status, ChargePointErrorCode::NoError, "", "", "");
}

// Common path of both updates: stores the change under the connector's lock, then decides when to
// tell it. That is later if the station is not registered, at once if there is no minimum
// duration, otherwise when the status has lasted that long.
bool StatusManager::changeStatus(unsigned int connector_id,
                                 const ChargePointStatus* expected,
                                 ChargePointStatus status,
                                 ChargePointErrorCode error_code,
                                 const std::string& info,
                                 const std::string& vendor_id,
                                 const std::string& vendor_error) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // Test and change share one lock, so no other thread can alter the status between them.
    if ((expected != nullptr) && (connector->status != *expected)) {
        return false;
    }
    // The first report of a run goes through even when it equals the stored status, so that
    // timestamp and error data belong to this run. Later repeats end here.
    const bool set = connector->status_set;
    connector->status_set = true;
    if ((connector->status == status) && set) {
        return true;
    }
    OCPP_LOG_INFO << "Connector " << connector_id << " : " << ChargePointStatusHelper.toString(status);
    connector->status = status;
    connector->error_code = error_code;
    connector->status_timestamp = DateTime::now();
    connector->info = info;
    connector->vendor_id = vendor_id;
    connector->vendor_error_code = vendor_error;
    m_connectors.saveConnector(*connector);

    // The change is already saved, so nothing is lost: the accepted boot or the reconnection step
    // tells it.
    if ((m_registration_status != RegistrationStatus::Accepted) || !m_guard.isOpen()) {
        return true;
    }
    const std::chrono::seconds duration = m_ocpp_config.minimumStatusDuration();
    if (duration.count() == 0) {
        queue([this, connector_id] { statusNotificationProcess(connector_id); });
        return true;
    }
    // Each change starts the wait afresh, so a short-lived status is never told. The timer's
    // callback only queues a job and does not need the mutex held here.
    connector->status_timer.stop();
    // With a minimum of 5 s, Available to Preparing and back within 2 s sends nothing.
    if (status == connector->last_notified_status) {
        // Back to what the central system knows: the pending notification is dropped
        return true;
    }
    armStatusTimer(*connector, duration);
    return true;
}

// The caller holds the connector's mutex. The callback keeps the id and not the reference: the job
// looks the connector up again and reads the status valid at that time, not the one at arming.
void StatusManager::armStatusTimer(Connector& connector, std::chrono::seconds duration) {
    const unsigned int connector_id = connector.id;
    connector.status_timer.setCallback(
        m_guard.wrap([this, connector_id] { queue([this, connector_id] { statusNotificationProcess(connector_id); }); }));
    connector.status_timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(duration), true);
}

// Does nothing when no heartbeat is running, so a reset cannot start one before registration or
// while the link is down. The interval is read anew, so a changed setting takes effect here.
void StatusManager::resetHeartBeatTimer() {
    if (m_heartbeat_timer.isStarted()) {
        startHeartbeat(m_ocpp_config.heartbeatInterval(), true);
    }
}

// Both overloads map their own message type to one internal set, so the work exists once in
// trigger(). False marks a message that is not served here.
bool StatusManager::onTriggerMessage(MessageTrigger message, const Optional<unsigned int>& connector_id) {
    switch (message) {
        case MessageTrigger::BootNotification:
            return trigger(Triggered::Boot, connector_id);
        case MessageTrigger::Heartbeat:
            return trigger(Triggered::Heartbeat, connector_id);
        case MessageTrigger::StatusNotification:
            return trigger(Triggered::Status, connector_id);
        default:
            return false;
    }
}

bool StatusManager::onTriggerMessage(MessageTriggerEnumType message, const Optional<unsigned int>& connector_id) {
    switch (message) {
        case MessageTriggerEnumType::BootNotification:
            return trigger(Triggered::Boot, connector_id);
        case MessageTriggerEnumType::Heartbeat:
            return trigger(Triggered::Heartbeat, connector_id);
        case MessageTriggerEnumType::StatusNotification:
            return trigger(Triggered::Status, connector_id);
        default:
            return false;
    }
}

// Collects jobs and sends nothing itself. A second trigger within the delay restarts it, and both
// sets go out at the same expiry. The lock is released before the timer is restarted, since the
// timer's callback takes it too.
bool StatusManager::trigger(Triggered message, const Optional<unsigned int>& connector_id) {
    {
        std::lock_guard<std::mutex> lock(m_triggered_mutex);
        switch (message) {
            case Triggered::Boot:
                m_triggered.emplace_back([this] { sendBootNotification(); });
                break;
            case Triggered::Heartbeat:
                m_triggered.emplace_back([this] { heartBeatProcess(); });
                break;
            case Triggered::Status:
                if (connector_id.isSet()) {
                    const unsigned int id = connector_id.value();
                    m_triggered.emplace_back([this, id] { statusNotificationProcess(id); });
                } else {
                    // Without a connector id the station and every connector are told: a count of
                    // 2 gives three jobs, for 0, 1 and 2. The id is captured by value, as the loop
                    // variable is gone when the job runs.
                    for (unsigned int id = 0; id <= m_connectors.getCount(); id++) {
                        m_triggered.emplace_back([this, id] { statusNotificationProcess(id); });
                    }
                }
                break;
        }
    }
    // The answer leaves when this handler returns; the messages follow after the delay
    m_trigger_timer.restart(TRIGGER_DELAY, true);
    return true;
}

// An unknown connector gives false with an error code and text; any other request gives true with
// the status in the response, a refusal included.
bool StatusManager::handleMessage(const ChangeAvailabilityReq& request,
                                  ChangeAvailabilityConf& response,
                                  std::string& error_code,
                                  std::string& error_message) {
    OCPP_LOG_INFO << "Change availability requested : connectorId = " << request.connectorId;
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (connector == nullptr) {
        error_code = "PropertyConstraintViolation";
        error_message = "Invalid connector id";
        return false;
    }
    // The application decides, and no connector lock is held while it does, so it may call back
    // into the status functions.
    response.status = m_events_handler.changeAvailabilityRequested(request.connectorId, request.type);
    // Any other answer leaves availability and status as they are.
    if (response.status == AvailabilityStatus::Accepted) {
        const ChargePointStatus status =
            (request.type == AvailabilityType::Operative) ? ChargePointStatus::Available : ChargePointStatus::Unavailable;
        {
            // Only the requested connector's entry is changed and saved. For connector 0 that is
            // the station's own entry, which takeStoredStatus() combines with each connector's
            // after a restart. The lock ends before the updates, which take it themselves.
            std::lock_guard<std::mutex> lock(connector->mutex);
            connector->availability = request.type;
            m_connectors.saveConnector(*connector);
        }
        const unsigned int first = request.connectorId;
        // With two connectors, a request for 0 updates 0, 1 and 2, and a request for 2 updates
        // only 2.
        const unsigned int last = (request.connectorId == 0) ? m_connectors.getCount() : request.connectorId;
        for (unsigned int id = first; id <= last; id++) {
            queue([this, id, status] { updateConnectorStatus(id, status, ChargePointErrorCode::NoError, "", "", ""); });
        }
    }
    OCPP_LOG_INFO << "Change availability " << AvailabilityStatusHelper.toString(response.status);
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
