/*
 * Holds the in-memory form of the requests and responses for actions that the charge point starts.
 * The structs are plain data without checks: ranges and the handling of absent keys are left to
 * the converters, which reach the members through member pointers. Members that a payload may omit
 * are wrapped in Optional, while plain numbers and enumerations have initialisers, so a new record
 * holds no indeterminate value in them.
 */
#ifndef OCPP_MESSAGES_OCPP16_CORECPMESSAGES_H
#define OCPP_MESSAGES_OCPP16_CORECPMESSAGES_H

#include <string>
#include <vector>

#include "ci_string_type.h"
#include "date_time.h"
#include "ocpp16/authorization_types.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/meter_value.h"
#include "optional.h"

// Records of the core actions that the charge point calls; each member is named as its JSON key

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct AuthorizeReq {
    // The same string type is used for idTag in the StartTransaction and StopTransaction requests,
    // so a tag can pass between the records without a change of type.
    ocpp::types::CiStringType<20> idTag;
};
struct AuthorizeConf {
    ocpp::types::ocpp16::IdTagInfo idTagInfo;
};

struct BootNotificationReq {
    ocpp::types::Optional<ocpp::types::CiStringType<25>> chargeBoxSerialNumber;
    ocpp::types::CiStringType<20> chargePointModel;
    ocpp::types::Optional<ocpp::types::CiStringType<25>> chargePointSerialNumber;
    ocpp::types::CiStringType<20> chargePointVendor;
    ocpp::types::Optional<ocpp::types::CiStringType<50>> firmwareVersion;
    ocpp::types::Optional<ocpp::types::CiStringType<20>> iccid;
    ocpp::types::Optional<ocpp::types::CiStringType<20>> imsi;
    ocpp::types::Optional<ocpp::types::CiStringType<25>> meterSerialNumber;
    ocpp::types::Optional<ocpp::types::CiStringType<25>> meterType;
};
struct BootNotificationConf {
    ocpp::types::DateTime currentTime;
    // Stays 0 until read, so the record alone cannot tell a received 0 from an interval that was
    // not read.
    unsigned int interval{0};
    // The empty braces give the enumerator with value zero, not a marker for a missing status;
    // whether a status was read must be known from the conversion.
    ocpp::types::ocpp16::RegistrationStatus status{};
};

/** data is carried as text, whatever it holds */
struct DataTransferReq {
    ocpp::types::CiStringType<255> vendorId;
    ocpp::types::Optional<ocpp::types::CiStringType<50>> messageId;
    ocpp::types::Optional<std::string> data;
};
struct DataTransferConf {
    ocpp::types::ocpp16::DataTransferStatus status{};
    ocpp::types::Optional<std::string> data;
};

struct HeartbeatReq {};
struct HeartbeatConf {
    ocpp::types::DateTime currentTime;
};

struct MeterValuesReq {
    unsigned int connectorId{0};
    // Unset when the values belong to no transaction; a plain int would make that look like
    // transaction 0.
    ocpp::types::Optional<int> transactionId;
    std::vector<ocpp::types::ocpp16::MeterValue> meterValue;
};
struct MeterValuesConf {};

struct StartTransactionReq {
    // The initial 0 lies outside the range that StartTransactionReqConverter accepts, so a request
    // whose connector was not filled in is refused when read back.
    unsigned int connectorId{0};
    ocpp::types::CiStringType<20> idTag;
    int meterStart{0};
    ocpp::types::Optional<int> reservationId;
    ocpp::types::DateTime timestamp;
};
struct StartTransactionConf {
    ocpp::types::ocpp16::IdTagInfo idTagInfo;
    int transactionId{0};
};

struct StatusNotificationReq {
    unsigned int connectorId{0};
    ocpp::types::ocpp16::ChargePointErrorCode errorCode{};
    ocpp::types::Optional<ocpp::types::CiStringType<50>> info;
    ocpp::types::ocpp16::ChargePointStatus status{};
    ocpp::types::Optional<ocpp::types::DateTime> timestamp;
    ocpp::types::Optional<ocpp::types::CiStringType<255>> vendorId;
    ocpp::types::Optional<ocpp::types::CiStringType<50>> vendorErrorCode;
};
struct StatusNotificationConf {};

/** transactionData is absent from the payload when empty */
struct StopTransactionReq {
    ocpp::types::Optional<ocpp::types::CiStringType<20>> idTag;
    int meterStop{0};
    ocpp::types::DateTime timestamp;
    int transactionId{0};
    ocpp::types::Optional<ocpp::types::ocpp16::Reason> reason;
    std::vector<ocpp::types::ocpp16::MeterValue> transactionData;
};
struct StopTransactionConf {
    // Unlike in AuthorizeConf and StartTransactionConf, the tag information may be missing, so
    // check that it is set before using it.
    ocpp::types::Optional<ocpp::types::ocpp16::IdTagInfo> idTagInfo;
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CORECPMESSAGES_H
