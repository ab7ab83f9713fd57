#ifndef OCPP_MESSAGES_OCPP16_FIRMWAREMESSAGES_H
#define OCPP_MESSAGES_OCPP16_FIRMWAREMESSAGES_H

#include <cstdint>
#include <string>

#include "ci_string_type.h"
#include "date_time.h"
#include "messages/record_converter.h"
#include "ocpp16/feature_profile_enums.h"
#include "optional.h"

// Diagnostics upload and firmware update: requests of the central system, status notifications
// of the charge point. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct GetDiagnosticsReq {
    std::string location;
    ocpp::types::Optional<std::uint32_t> retries;
    ocpp::types::Optional<std::uint32_t> retryInterval;
    ocpp::types::Optional<ocpp::types::DateTime> startTime;
    ocpp::types::Optional<ocpp::types::DateTime> stopTime;
};
struct GetDiagnosticsConf {
    ocpp::types::Optional<ocpp::types::CiStringType<255>> fileName;
};

struct UpdateFirmwareReq {
    std::string location;
    ocpp::types::Optional<std::uint32_t> retries;
    ocpp::types::DateTime retrieveDate;
    ocpp::types::Optional<std::uint32_t> retryInterval;
};
struct UpdateFirmwareConf {};

struct DiagnosticsStatusNotificationReq {
    ocpp::types::ocpp16::DiagnosticsStatus status{};
};
struct DiagnosticsStatusNotificationConf {};

struct FirmwareStatusNotificationReq {
    ocpp::types::ocpp16::FirmwareStatus status{};
};
struct FirmwareStatusNotificationConf {};

/** @brief An invalid location refuses the request with the code only; the checked members after it are not read */
class GetDiagnosticsReqConverter : public RecordConverter<GetDiagnosticsReq, GetDiagnosticsReqConverter> {
public:
    static auto rows() {
        using R = GetDiagnosticsReq;
        return rows::record(rows::location("location", &R::location), rows::field("retries", &R::retries),
                            rows::field("retryInterval", &R::retryInterval),
                            rows::field("startTime", &R::startTime), rows::field("stopTime", &R::stopTime));
    }
};
class GetDiagnosticsConfConverter : public RecordConverter<GetDiagnosticsConf, GetDiagnosticsConfConverter> {
public:
    static auto rows() { return rows::record(rows::field("fileName", &GetDiagnosticsConf::fileName)); }
};

/** @brief retrieveDate is read and written last */
class UpdateFirmwareReqConverter : public RecordConverter<UpdateFirmwareReq, UpdateFirmwareReqConverter> {
public:
    static auto rows() {
        using R = UpdateFirmwareReq;
        return rows::record(rows::location("location", &R::location), rows::field("retries", &R::retries),
                            rows::field("retryInterval", &R::retryInterval),
                            rows::field("retrieveDate", &R::retrieveDate));
    }
};
class UpdateFirmwareConfConverter : public RecordConverter<UpdateFirmwareConf, UpdateFirmwareConfConverter> {
public:
    static auto rows() { return rows::record(); }
};

class DiagnosticsStatusNotificationReqConverter
    : public RecordConverter<DiagnosticsStatusNotificationReq, DiagnosticsStatusNotificationReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &DiagnosticsStatusNotificationReq::status,
                                              ocpp::types::ocpp16::DiagnosticsStatusHelper));
    }
};
class DiagnosticsStatusNotificationConfConverter
    : public RecordConverter<DiagnosticsStatusNotificationConf, DiagnosticsStatusNotificationConfConverter> {
public:
    static auto rows() { return rows::record(); }
};

class FirmwareStatusNotificationReqConverter
    : public RecordConverter<FirmwareStatusNotificationReq, FirmwareStatusNotificationReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &FirmwareStatusNotificationReq::status,
                                              ocpp::types::ocpp16::FirmwareStatusHelper));
    }
};
class FirmwareStatusNotificationConfConverter
    : public RecordConverter<FirmwareStatusNotificationConf, FirmwareStatusNotificationConfConverter> {
public:
    static auto rows() { return rows::record(); }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_FIRMWAREMESSAGES_H
