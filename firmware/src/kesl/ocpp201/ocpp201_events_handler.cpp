/*
 * Answers the central system's OCPP 2.0.1 requests and passes connection changes to a callback.
 * Handlers fill in the response and return true, so a refusal travels in the response's status and
 * the two error strings stay untouched. Requests the station does not carry out get a fixed status
 * from one macro. Those about transactions, availability, resets and a small table of settings go
 * through m_view, which is tested for null before use because it may not be set. Work that changes
 * something is handed over through that view, not done here.
 */
#include "kesl/ocpp201/ocpp201_events_handler.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"
#include "messages/ocpp20/all_messages.h"

namespace kesl {

using namespace ::ocpp::messages::ocpp20;
using namespace ::ocpp::types::ocpp20;
using cp::common::AuthorizedByE;

// A failed attempt reaches the callback as the same false a lost connection gives. The callback
// can therefore get false several times in a row with no true between, and must not count on
// alternating values.
void Ocpp201EventsHandler::connectionFailed() {
    LOG_WARN("OCPP 2.0.1: Connection failed");
    // The callback is optional, and calling an empty std::function throws std::bad_function_call,
    // hence the test.
    if (m_stateCallback) m_stateCallback(false);
}

void Ocpp201EventsHandler::connectionStateChanged(bool connected) {
    if (connected) {
        LOG_INFO("OCPP 2.0.1: Connection state changed: connected");
    } else {
        LOG_WARN("OCPP 2.0.1: Connection state changed: disconnected");
    }
    if (m_stateCallback) m_stateCallback(connected);
}

// Requests the station answers the same way whatever they hold: what it does not do is refused.
#define KESL_OCPP201_FIXED(Name, Status)                                                                   \
    bool Ocpp201EventsHandler::on##Name(const Name##Req&, Name##Conf& response, std::string&, std::string&) { \
        LOG_DEBUG("OCPP 2.0.1: " #Name " requested");                                                      \
        response.status = decltype(response.status)::Status;                                              \
        return true;                                                                                       \
    }

// Each line expands to a whole handler that never looks at its request. decltype(response.status)
// picks the enum of that very response, so Rejected is a different type from one message to the
// next, and a status the message does not define fails to compile. A request that starts to depend
// on its contents or on m_view must leave this list and get a handler written out below, since two
// definitions of one method do not compile.
KESL_OCPP201_FIXED(CancelReservation, Rejected)
KESL_OCPP201_FIXED(ClearCache, Accepted)
KESL_OCPP201_FIXED(ClearChargingProfile, Unknown)
KESL_OCPP201_FIXED(ClearDisplayMessage, Unknown)
KESL_OCPP201_FIXED(CustomerInformation, Rejected)
KESL_OCPP201_FIXED(DeleteCertificate, NotFound)
KESL_OCPP201_FIXED(Get15118EVCertificate, Failed)
KESL_OCPP201_FIXED(GetBaseReport, NotSupported)
KESL_OCPP201_FIXED(GetCertificateStatus, Failed)
KESL_OCPP201_FIXED(GetChargingProfiles, NoProfiles)
KESL_OCPP201_FIXED(GetCompositeSchedule, Rejected)
KESL_OCPP201_FIXED(GetDisplayMessages, Unknown)
KESL_OCPP201_FIXED(GetInstalledCertificateIds, NotFound)
KESL_OCPP201_FIXED(GetLog, Rejected)
KESL_OCPP201_FIXED(GetMonitoringReport, NotSupported)
KESL_OCPP201_FIXED(GetReport, NotSupported)
KESL_OCPP201_FIXED(InstallCertificate, Rejected)
KESL_OCPP201_FIXED(PublishFirmware, Rejected)
KESL_OCPP201_FIXED(ReserveNow, Rejected)
KESL_OCPP201_FIXED(SendLocalList, Failed)
KESL_OCPP201_FIXED(SetChargingProfile, Rejected)
KESL_OCPP201_FIXED(SetDisplayMessage, Rejected)
KESL_OCPP201_FIXED(SetMonitoringBase, NotSupported)
KESL_OCPP201_FIXED(SetMonitoringLevel, Rejected)
KESL_OCPP201_FIXED(SetNetworkProfile, Rejected)
KESL_OCPP201_FIXED(TriggerMessage, NotImplemented)
KESL_OCPP201_FIXED(UnpublishFirmware, NoFirmware)
KESL_OCPP201_FIXED(UpdateFirmware, Rejected)
#undef KESL_OCPP201_FIXED

bool Ocpp201EventsHandler::onCertificateSigned(const CertificateSignedReq&, CertificateSignedConf& response, std::string&,
                                               std::string&) {
    LOG_DEBUG("OCPP 2.0.1: CertificateSigned received");
    // The certificate is neither read nor stored, so the answer is the same for any content.
    response.status = CertificateSignedStatusEnumType::Rejected;
    return true;
}

bool Ocpp201EventsHandler::onDataTransfer(const DataTransferReq& request, DataTransferConf& response, std::string&,
                                          std::string&) {
    LOG_DEBUG("OCPP 2.0.1: DataTransfer received, vendorId={}", request.vendorId.str());
    // The vendorId serves the log line only. No vendor is looked up, so the answer does not depend
    // on it and the rest of the message is left unread.
    response.status = DataTransferStatusEnumType::UnknownVendorId;
    return true;
}

bool Ocpp201EventsHandler::onUnlockConnector(const UnlockConnectorReq& request, UnlockConnectorConf& response,
                                             std::string&, std::string&) {
    LOG_DEBUG("OCPP 2.0.1: UnlockConnector requested, evseId={}, connectorId={}", request.evseId,
              request.connectorId);
    // The null test comes first because the range check already calls the view, and the range
    // check comes before transactionOnEvse so that it only gets existing EVSE numbers. With two
    // EVSEs, evseId 0 or 3, or connectorId 2 on EVSE 1, ends here as UnknownConnector.
    if (m_view == nullptr || request.evseId < 1 || request.evseId > m_view->evseCount() || request.connectorId != 1) {
        response.status = UnlockStatusEnumType::UnknownConnector;
    } else if (m_view->transactionOnEvse(request.evseId)) {
        response.status = UnlockStatusEnumType::OngoingAuthorizedTransaction;
    } else {
        response.status = UnlockStatusEnumType::UnlockFailed;  // no lock the station drives
    }
    return true;
}

bool Ocpp201EventsHandler::onChangeAvailability(const ChangeAvailabilityReq& request, ChangeAvailabilityConf& response,
                                                std::string&, std::string&) {
    // A request without an EVSE is for the whole station, which the view takes as 0.
    const int evse = request.evse.isSet() ? request.evse.value().id : 0;
    const bool inoperative = request.operationalStatus == OperationalStatusEnumType::Inoperative;
    LOG_DEBUG("OCPP 2.0.1: ChangeAvailability requested, evseId={}, {}", evse, inoperative ? "Inoperative" : "Operative");
    // An EVSE named without a connector passes, as does connector 1, the only one an EVSE has.
    // EVSE 2 with connectorId 2 is refused without asking the view, so no change is queued for it.
    const bool connectorKnown = !request.evse.isSet() || !request.evse.value().connectorId.isSet() ||
                                request.evse.value().connectorId.value() == 1;
    bool scheduled = false;
    // The call to changeAvailability has to stay last in this condition: it hands the change to
    // the worker as it is evaluated, and the tests before it keep a refused request from having
    // that effect. `scheduled` is read only when the call returned true.
    if (m_view == nullptr || !connectorKnown || !m_view->changeAvailability(evse, inoperative, scheduled)) {
        response.status = ChangeAvailabilityStatusEnumType::Rejected;
    } else {
        response.status =
            scheduled ? ChangeAvailabilityStatusEnumType::Scheduled : ChangeAvailabilityStatusEnumType::Accepted;
    }
    return true;
}

bool Ocpp201EventsHandler::onGetLocalListVersion(const GetLocalListVersionReq&, GetLocalListVersionConf& response,
                                                 std::string&, std::string&) {
    LOG_DEBUG("OCPP 2.0.1: GetLocalListVersion requested");
    // Version 0 tells the central system that there is no local list here, in keeping with
    // SendLocalList, which is answered with Failed.
    response.versionNumber = 0;
    return true;
}

bool Ocpp201EventsHandler::onGetTransactionStatus(const GetTransactionStatusReq& request,
                                                  GetTransactionStatusConf& response, std::string&, std::string&) {
    LOG_DEBUG("OCPP 2.0.1: GetTransactionStatus requested");
    // Counts the waiting events of all transactions, even when the request names one.
    response.messagesInQueue = m_view != nullptr && m_view->queuedEvents() > 0;
    if (request.transactionId.isSet() && m_view != nullptr) {
        // Set only when the request names a transaction. An id the view does not know as open
        // yields an empty optional and so false; which charge point it is does not matter here.
        response.ongoingIndicator = static_cast<bool>(m_view->chargePointOf(request.transactionId.value().str()));
    }
    return true;
}

namespace {

// The variables the central system may set and read back (the station's Actual value only):
// a whole number within [min, max], kept across restarts by the view.
struct KeptVariable {
    const char* component;
    const char* variable;
    const char* instance;  // empty: none
    // Both bounds are allowed values. They are checked in onSetVariables before `set` is called,
    // so `set` itself gets only numbers in range.
    uint32_t min;
    uint32_t max;
    // Plain function pointers, which the lambdas in the table convert to only because they capture
    // nothing. The view is therefore passed in on each call.
    uint32_t (*get)(const Ocpp201TransactionView&);
    // False when the view could not keep the value, which the central system then sees as
    // Rejected.
    bool (*set)(Ocpp201TransactionView&, uint32_t);
};

// A row added here is at once readable and settable, since both handlers search this table through
// keptVariable. Numbers are handled as uint32_t throughout, so a maximum of UINT32_MAX sets no
// upper limit of its own.
const KeptVariable kKeptVariables[] = {
    {"TxCtrlr", "EVConnectionTimeOut", "", 1, UINT32_MAX,
     [](const Ocpp201TransactionView& v) { return static_cast<uint32_t>(v.evConnectionTimeOut().count()); },
     [](Ocpp201TransactionView& v, uint32_t n) { return v.setEvConnectionTimeOut(std::chrono::seconds(n)); }},
    {"OCPPCommCtrlr", "MessageAttempts", "TransactionEvent", 0, 10,
     [](const Ocpp201TransactionView& v) { return static_cast<uint32_t>(v.transactionEventAttempts()); },
     [](Ocpp201TransactionView& v, uint32_t n) { return v.setTransactionEventAttempts(n); }},
    {"OCPPCommCtrlr", "MessageAttemptInterval", "TransactionEvent", 1, 3600,
     [](const Ocpp201TransactionView& v) { return static_cast<uint32_t>(v.transactionEventAttemptInterval()); },
     [](Ocpp201TransactionView& v, uint32_t n) { return v.setTransactionEventAttemptInterval(n); }},
};

// The kept variable the item names, for the station as a whole; null for any other.
template <typename Item>
const KeptVariable* keptVariable(const Item& item) {
    // Serves the items of both GetVariables and SetVariables, which name these fields alike. A
    // component narrowed to an EVSE or an instance is not the station's own, so it finds nothing
    // even if the names match.
    if (item.component.evse.isSet() || item.component.instance.isSet()) return nullptr;
    // An item without an attribute type means Actual and goes on.
    if (item.attributeType.isSet() && item.attributeType.value() != AttributeEnumType::Actual) return nullptr;
    // The variable's instance is part of the match: MessageAttempts with no instance, or with one
    // other than TransactionEvent, finds no row.
    const std::string instance = item.variable.instance.isSet() ? item.variable.instance.value().str() : std::string();
    for (const KeptVariable& kept : kKeptVariables) {
        if (item.component.name.str() == kept.component && item.variable.name.str() == kept.variable &&
            instance == kept.instance) {
            return &kept;
        }
    }
    return nullptr;
}

// For the log only, for example OCPPCommCtrlr.MessageAttempts[TransactionEvent].
std::string nameOf(const KeptVariable& kept) {
    return std::string(kept.component) + "." + kept.variable + (*kept.instance != '\0' ? std::string("[") + kept.instance + "]" : "");
}

}  // namespace

bool Ocpp201EventsHandler::onGetVariables(const GetVariablesReq& request, GetVariablesConf& response, std::string&,
                                          std::string&) {
    LOG_DEBUG("OCPP 2.0.1: GetVariables requested ({} variables)", request.getVariableData.size());
    // One result per item, in the order asked and with repeats kept. Component and variable are
    // copied back so that the central system can match each result to its question.
    for (const GetVariableDataType& item : request.getVariableData) {
        GetVariableResultType result;
        // Stands for each item that finds no row, and for all items while there is no view; such a
        // result carries no value.
        result.attributeStatus = GetVariableStatusEnumType::NotSupportedAttributeType;
        result.component = item.component;
        result.variable = item.variable;
        const KeptVariable* const kept = keptVariable(item);
        if (kept != nullptr && m_view != nullptr) {
            if (item.attributeType.isSet()) result.attributeType = item.attributeType;
            result.attributeStatus = GetVariableStatusEnumType::Accepted;
            result.attributeValue.setValue().assign(std::to_string(kept->get(*m_view)));
        }
        response.getVariableResult.push_back(std::move(result));
    }
    return true;
}

bool Ocpp201EventsHandler::onSetVariables(const SetVariablesReq& request, SetVariablesConf& response, std::string&,
                                          std::string&) {
    LOG_DEBUG("OCPP 2.0.1: SetVariables requested ({} variables)", request.setVariableData.size());
    // Items are judged one by one: a value already set stays set when a later item is refused.
    for (const SetVariableDataType& item : request.setVariableData) {
        SetVariableResultType result;
        result.attributeStatus = SetVariableStatusEnumType::NotSupportedAttributeType;
        result.component = item.component;
        result.variable = item.variable;
        if (item.attributeType.isSet()) result.attributeType = item.attributeType;
        const KeptVariable* const kept = keptVariable(item);
        if (kept != nullptr) {
            // A whole number within the variable's range
            const nlohmann::json value = nlohmann::json::parse(item.attributeValue.str(), nullptr, false);
            uint32_t number = 0;
            // Text that is not JSON does not throw here, as exceptions are turned off in parse();
            // it gives a discarded value, which is no number. For MessageAttempts, "10" is in
            // range, while "11" is above the maximum of 10 and is rejected before the view is
            // asked.
            if (!config::readNumber(value, number, config::Fraction::Refuse) || number < kept->min || number > kept->max) {
                result.attributeStatus = SetVariableStatusEnumType::Rejected;
            } else if (m_view != nullptr && kept->set(*m_view, number)) {
                LOG_INFO("OCPP 2.0.1: {} set to {}", nameOf(*kept), number);
                result.attributeStatus = SetVariableStatusEnumType::Accepted;
            } else {
                result.attributeStatus = SetVariableStatusEnumType::Rejected;
            }
        }
        response.setVariableResult.push_back(std::move(result));
    }
    return true;
}

bool Ocpp201EventsHandler::onSetVariableMonitoring(const SetVariableMonitoringReq& request,
                                                   SetVariableMonitoringConf& response, std::string&, std::string&) {
    LOG_DEBUG("OCPP 2.0.1: SetVariableMonitoring requested ({} items)", request.setMonitoringData.size());
    for (const SetMonitoringDataType& item : request.setMonitoringData) {
        SetMonitoringResultType result;
        // No monitor is ever set, yet each item gets its own refusal with its identifying fields
        // copied back.
        result.status = SetMonitoringStatusEnumType::Rejected;
        result.type = item.type;
        result.severity = item.severity;
        result.component = item.component;
        result.variable = item.variable;
        response.setMonitoringResult.push_back(std::move(result));
    }
    return true;
}

bool Ocpp201EventsHandler::onClearVariableMonitoring(const ClearVariableMonitoringReq& request,
                                                     ClearVariableMonitoringConf& response, std::string&,
                                                     std::string&) {
    LOG_DEBUG("OCPP 2.0.1: ClearVariableMonitoring requested");
    for (int id : request.id) {
        ClearMonitoringResultType result;
        // As no monitor is ever set, no id can be found.
        result.status = ClearMonitoringStatusEnumType::NotFound;
        result.id = id;
        response.clearMonitoringResult.push_back(std::move(result));
    }
    return true;
}

bool Ocpp201EventsHandler::onRequestStartTransaction(const RequestStartTransactionReq& request,
                                                     RequestStartTransactionConf& response, std::string&,
                                                     std::string&) {
    // The token identifies a card holder, so it goes to the log only in masked form.
    const std::string token = request.idToken.idToken.str();
    LOG_INFO("OCPP 2.0.1: RequestStartTransaction requested, idToken={}", kesl::rfid::maskedUid(token));
    // Refused until the view has agreed, so the early returns below need not set a status.
    response.status = RequestStartStopStatusEnumType::Rejected;
    const int evse = request.evseId.isSet() ? request.evseId.value() : 0;
    // 0 passes, as it leaves the choice of EVSE open. With two EVSEs, 3 and -1 are turned down
    // here.
    if (m_view == nullptr || evse < 0 || evse > m_view->evseCount()) {
        LOG_WARN("OCPP 2.0.1: Remote start authorization failed");
        return true;
    }
    const std::string group = request.groupIdToken.isSet() ? request.groupIdToken.value().idToken.str() : std::string();
    // This call both judges the request and starts it, so every check that can refuse has to come
    // before it. The token's type goes along as its text name, since the view takes strings.
    if (!m_view->requestStart(token, IdTokenEnumTypeHelper.toString(request.idToken.type), request.remoteStartId,
                              group, evse)) {
        // One transaction per EVSE
        LOG_WARN("OCPP 2.0.1: Remote start on EVSE {} rejected — a transaction runs there", evse);
        return true;
    }
    LOG_INFO("OCPP 2.0.1: Remote start authorized");
    response.status = RequestStartStopStatusEnumType::Accepted;
    return true;
}

bool Ocpp201EventsHandler::onRequestStopTransaction(const RequestStopTransactionReq& request,
                                                    RequestStopTransactionConf& response, std::string&,
                                                    std::string&) {
    // The view decides and acts in one call, so there is no separate look-up whose answer could be
    // outdated by the time of the stop.
    const std::string id = request.transactionId.str();
    LOG_INFO("OCPP 2.0.1: RequestStopTransaction requested, transactionId={}", id);
    // The central system may end any transaction it knows (as a remote stop does), once
    response.status = m_view != nullptr && m_view->requestStop(id) ? RequestStartStopStatusEnumType::Accepted
                                                                   : RequestStartStopStatusEnumType::Rejected;
    if (response.status == RequestStartStopStatusEnumType::Rejected) LOG_WARN("OCPP 2.0.1: No open transaction {}", id);
    return true;
}

bool Ocpp201EventsHandler::onReset(const ResetReq& request, ResetConf& response, std::string&, std::string&) {
    const bool immediate = request.type == ResetEnumType::Immediate;
    // Leaves before requestReset, so a refused reset hands nothing to the worker.
    if (request.evseId.isSet() || m_view == nullptr) {
        LOG_WARN("OCPP 2.0.1: Reset of one EVSE is not supported");
        response.status = ResetStatusEnumType::Rejected;
        return true;
    }
    if (immediate) {
        LOG_WARN("OCPP 2.0.1: Immediate reset requested — ending transactions, then rebooting");
        response.status = ResetStatusEnumType::Accepted;
    } else {
        // Asked before the reset is handed over, so the answer describes the station as the
        // request found it: Scheduled with a transaction open, Accepted with none.
        const bool busy = m_view->anyTransactionOpen();
        LOG_WARN("OCPP 2.0.1: OnIdle reset requested — {}", busy ? "scheduled after the last transaction" : "restarting");
        response.status = busy ? ResetStatusEnumType::Scheduled : ResetStatusEnumType::Accepted;
    }
    // Both kinds of reset end up here. The worker carries it out, and the handler returns its
    // answer without waiting for that.
    m_view->requestReset(immediate);
    return true;
}

}  // namespace kesl
