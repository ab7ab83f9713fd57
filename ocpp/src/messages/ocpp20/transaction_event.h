#ifndef OCPP_MESSAGES_OCPP20_TRANSACTION_EVENT_H
#define OCPP_MESSAGES_OCPP20_TRANSACTION_EVENT_H

#include <vector>

#include "messages/ocpp20/display_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/meter_value_converters.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct TransactionEventReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::TransactionEventEnumType eventType{};
    std::vector<ocpp::types::ocpp20::MeterValueType> meterValue;
    DateTime timestamp;
    ocpp::types::ocpp20::TriggerReasonEnumType triggerReason{};
    int seqNo = 0;
    Optional<bool> offline;
    Optional<int> numberOfPhasesUsed;
    Optional<int> cableMaxCurrent;
    Optional<int> reservationId;
    ocpp::types::ocpp20::TransactionType transactionInfo;
    Optional<ocpp::types::ocpp20::EVSEType> evse;
    Optional<ocpp::types::ocpp20::IdTokenType> idToken;
};

/** An unknown verdict text on the token is refused, as in AuthorizeConf */
struct TransactionEventConf {
    Optional<CustomDataType> customData;
    Optional<float> totalCost;
    Optional<int> chargingPriority;
    Optional<ocpp::types::ocpp20::IdTokenInfoType> idTokenInfo;
    Optional<ocpp::types::ocpp20::MessageContentType> updatedPersonalMessage;
};

struct TransactionEventReqRows {
    static auto rows() {
        using R = TransactionEventReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("eventType", &R::eventType, t::TransactionEventEnumTypeHelper),
            rows::optionalList("meterValue", &R::meterValue, t::MeterValueTypeRows::rows()),
            rows::field("timestamp", &R::timestamp),
            rows::enumeration("triggerReason", &R::triggerReason, t::TriggerReasonEnumTypeHelper),
            rows::field("seqNo", &R::seqNo), rows::field("offline", &R::offline),
            rows::field("numberOfPhasesUsed", &R::numberOfPhasesUsed),
            rows::field("cableMaxCurrent", &R::cableMaxCurrent),
            rows::field("reservationId", &R::reservationId),
            rows::object("transactionInfo", &R::transactionInfo, t::TransactionTypeRows::rows()),
            rows::object("evse", &R::evse, t::EVSETypeRows::rows()),
            rows::object("idToken", &R::idToken, t::IdTokenTypeRows::rows()));
    }
};

struct TransactionEventConfRows {
    static auto rows() {
        using R = TransactionEventConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("totalCost", &R::totalCost),
                            rows::field("chargingPriority", &R::chargingPriority),
                            rows::object("idTokenInfo", &R::idTokenInfo, t::IdTokenInfoTypeRows::rows()),
                            rows::object("updatedPersonalMessage", &R::updatedPersonalMessage,
                                         t::MessageContentTypeRows::rows()));
    }
};

// clang-format off
class TransactionEventReqConverter final : public RecordConverter20<TransactionEventReq, TransactionEventReqConverter, TransactionEventReqRows> {};
class TransactionEventConfConverter final : public RecordConverter20<TransactionEventConf, TransactionEventConfConverter, TransactionEventConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_TRANSACTION_EVENT_H
