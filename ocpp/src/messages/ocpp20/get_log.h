#ifndef OCPP_MESSAGES_OCPP20_GET_LOG_H
#define OCPP_MESSAGES_OCPP20_GET_LOG_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/station_converters.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetLogReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::LogParametersType log;
    ocpp::types::ocpp20::LogEnumType logType{};
    int requestId = 0;
    Optional<int> retries;
    Optional<int> retryInterval;
};

struct GetLogConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::LogStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    Optional<CiStringType<255>> filename;
};

class GetLogReqConverter final : public MessageConverter<GetLogReq, GetLogReqConverter> {
public:
    static auto rows() {
        using R = GetLogReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::object("log", &R::log, t::LogParametersTypeRows::rows()),
                            rows::enumeration("logType", &R::logType, t::LogEnumTypeHelper),
                            rows::field("requestId", &R::requestId), rows::bounded("retries", &R::retries, 0, INT32_MAX, rows::kOutOfRange),
                            rows::bounded("retryInterval", &R::retryInterval, 0, INT32_MAX, rows::kOutOfRange));
    }
};

class GetLogConfConverter final : public MessageConverter<GetLogConf, GetLogConfConverter> {
public:
    static auto rows() {
        using R = GetLogConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::LogStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
                            rows::field("filename", &R::filename));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_LOG_H
