#ifndef OCPP_MESSAGES_OCPP20_GET_REPORT_H
#define OCPP_MESSAGES_OCPP20_GET_REPORT_H

#include <vector>

#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetReportReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::ComponentVariableType> componentVariable;
    int requestId = 0;
    std::vector<ocpp::types::ocpp20::ComponentCriterionEnumType> componentCriteria;
};

struct GetReportConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericDeviceModelStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class GetReportReqConverter final : public MessageConverter<GetReportReq, GetReportReqConverter> {
public:
    static auto rows() {
        using R = GetReportReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::optionalList("componentVariable", &R::componentVariable,
                                               t::ComponentVariableTypeRows::rows()),
                            rows::field("requestId", &R::requestId),
                            rows::optionalEnumerations("componentCriteria", &R::componentCriteria,
                                                       t::ComponentCriterionEnumTypeHelper));
    }
};

class GetReportConfConverter final : public MessageConverter<GetReportConf, GetReportConfConverter> {
public:
    static auto rows() {
        return statusRows<GetReportConf>(ocpp::types::ocpp20::GenericDeviceModelStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_REPORT_H
