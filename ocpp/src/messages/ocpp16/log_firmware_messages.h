#ifndef OCPP_MESSAGES_OCPP16_LOGFIRMWAREMESSAGES_H
#define OCPP_MESSAGES_OCPP16_LOGFIRMWAREMESSAGES_H

#include <cstdint>

#include "ci_string_type.h"
#include "date_time.h"
#include "messages/record_converter.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

// Log upload and signed firmware update requests of the central system, their status
// notifications from the charge point. Each member is named as its JSON key.

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief Where to upload a log and which period it covers */
struct LogParametersType {
    CiStringType<512> remoteLocation;
    Optional<DateTime> oldestTimestamp;
    Optional<DateTime> latestTimestamp;
};

/** @brief Signed firmware image: where and when to fetch it, and its signature (opaque texts) */
struct FirmwareType {
    CiStringType<512> location;
    DateTime retrieveDateTime;
    Optional<DateTime> installDateTime;
    CiStringType<5500> signingCertificate;
    CiStringType<800> signature;
};

}  // namespace ocpp16
}  // namespace types

namespace messages {
namespace ocpp16 {

struct GetLogReq {
    ocpp::types::ocpp16::LogEnumType logType{};
    int requestId{0};
    ocpp::types::Optional<std::uint32_t> retries;
    ocpp::types::Optional<std::uint32_t> retryInterval;
    ocpp::types::ocpp16::LogParametersType log;
};
struct GetLogConf {
    ocpp::types::ocpp16::LogStatusEnumType status{};
    /** Written also when empty */
    ocpp::types::CiStringType<255> filename;
};

struct LogStatusNotificationReq {
    ocpp::types::ocpp16::UploadLogStatusEnumType status{};
    ocpp::types::Optional<int> requestId;
};
struct LogStatusNotificationConf {};

struct SignedUpdateFirmwareReq {
    ocpp::types::Optional<std::uint32_t> retries;
    ocpp::types::Optional<std::uint32_t> retryInterval;
    int requestId{0};
    ocpp::types::ocpp16::FirmwareType firmware;
};
struct SignedUpdateFirmwareConf {
    ocpp::types::ocpp16::UpdateFirmwareStatusEnumType status{};
};

struct SignedFirmwareStatusNotificationReq {
    ocpp::types::ocpp16::FirmwareStatusEnumType status{};
    ocpp::types::Optional<int> requestId;
};
struct SignedFirmwareStatusNotificationConf {};

/**
 * A refused retry setting or an invalid remote location (code only) leaves the timestamps
 * unread; a refused oldestTimestamp leaves latestTimestamp unread
 */
class GetLogReqConverter : public RecordConverter<GetLogReq, GetLogReqConverter> {
public:
    static auto rows() {
        using R = GetLogReq;
        using L = ocpp::types::ocpp16::LogParametersType;
        return rows::record(rows::enumeration("logType", &R::logType, ocpp::types::ocpp16::LogEnumTypeHelper),
                            rows::field("requestId", &R::requestId), rows::field("retries", &R::retries),
                            rows::field("retryInterval", &R::retryInterval),
                            rows::inplace("log", &R::log,
                                          rows::record(rows::location("remoteLocation", &L::remoteLocation),
                                                       rows::field("oldestTimestamp", &L::oldestTimestamp),
                                                       rows::field("latestTimestamp", &L::latestTimestamp))));
    }
};
class GetLogConfConverter : public RecordConverter<GetLogConf, GetLogConfConverter> {
public:
    static auto rows() {
        return rows::record(
            rows::enumeration("status", &GetLogConf::status, ocpp::types::ocpp16::LogStatusEnumTypeHelper),
            rows::field("filename", &GetLogConf::filename));
    }
};

class LogStatusNotificationReqConverter
    : public RecordConverter<LogStatusNotificationReq, LogStatusNotificationReqConverter> {
public:
    static auto rows() {
        using R = LogStatusNotificationReq;
        return rows::record(
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::UploadLogStatusEnumTypeHelper),
            rows::field("requestId", &R::requestId));
    }
};
class LogStatusNotificationConfConverter
    : public RecordConverter<LogStatusNotificationConf, LogStatusNotificationConfConverter> {
public:
    static auto rows() { return rows::record(); }
};

/**
 * requestId is read and written first. A refused retry setting or an invalid location (code only)
 * leaves the date-times unread (a missing retrieveDateTime then raises nothing); the signing
 * certificate and the signature are read in every case
 */
class SignedUpdateFirmwareReqConverter
    : public RecordConverter<SignedUpdateFirmwareReq, SignedUpdateFirmwareReqConverter> {
public:
    static auto rows() {
        using R = SignedUpdateFirmwareReq;
        using F = ocpp::types::ocpp16::FirmwareType;
        return rows::record(
            rows::field("requestId", &R::requestId), rows::field("retries", &R::retries),
            rows::field("retryInterval", &R::retryInterval),
            rows::inplace("firmware", &R::firmware,
                          rows::record(rows::location("location", &F::location),
                                       rows::field("retrieveDateTime", &F::retrieveDateTime),
                                       rows::field("installDateTime", &F::installDateTime),
                                       rows::field("signingCertificate", &F::signingCertificate),
                                       rows::field("signature", &F::signature))));
    }
};
class SignedUpdateFirmwareConfConverter
    : public RecordConverter<SignedUpdateFirmwareConf, SignedUpdateFirmwareConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &SignedUpdateFirmwareConf::status,
                                              ocpp::types::ocpp16::UpdateFirmwareStatusEnumTypeHelper));
    }
};

class SignedFirmwareStatusNotificationReqConverter
    : public RecordConverter<SignedFirmwareStatusNotificationReq,
                             SignedFirmwareStatusNotificationReqConverter> {
public:
    static auto rows() {
        using R = SignedFirmwareStatusNotificationReq;
        return rows::record(
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::FirmwareStatusEnumTypeHelper),
            rows::field("requestId", &R::requestId));
    }
};
class SignedFirmwareStatusNotificationConfConverter
    : public RecordConverter<SignedFirmwareStatusNotificationConf,
                             SignedFirmwareStatusNotificationConfConverter> {
public:
    static auto rows() { return rows::record(); }
};

}  // namespace ocpp16

// Built once, in log_firmware_messages.cpp
extern template class RecordConverter<ocpp16::GetLogReq, ocpp16::GetLogReqConverter>;
extern template class RecordConverter<ocpp16::GetLogConf, ocpp16::GetLogConfConverter>;
extern template class RecordConverter<ocpp16::LogStatusNotificationReq,
                                      ocpp16::LogStatusNotificationReqConverter>;
extern template class RecordConverter<ocpp16::LogStatusNotificationConf,
                                      ocpp16::LogStatusNotificationConfConverter>;
extern template class RecordConverter<ocpp16::SignedUpdateFirmwareReq,
                                      ocpp16::SignedUpdateFirmwareReqConverter>;
extern template class RecordConverter<ocpp16::SignedUpdateFirmwareConf,
                                      ocpp16::SignedUpdateFirmwareConfConverter>;
extern template class RecordConverter<ocpp16::SignedFirmwareStatusNotificationReq,
                                      ocpp16::SignedFirmwareStatusNotificationReqConverter>;
extern template class RecordConverter<ocpp16::SignedFirmwareStatusNotificationConf,
                                      ocpp16::SignedFirmwareStatusNotificationConfConverter>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_LOGFIRMWAREMESSAGES_H
