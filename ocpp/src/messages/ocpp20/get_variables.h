#ifndef OCPP_MESSAGES_OCPP20_GET_VARIABLES_H
#define OCPP_MESSAGES_OCPP20_GET_VARIABLES_H

#include <vector>

#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetVariablesReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::GetVariableDataType> getVariableData;
};

struct GetVariablesConf {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::GetVariableResultType> getVariableResult;
};

class GetVariablesReqConverter final : public MessageConverter<GetVariablesReq, GetVariablesReqConverter> {
public:
    static auto rows() {
        using R = GetVariablesReq;
        return rows::record(customDataRow<R>(),
                            rows::list("getVariableData", &R::getVariableData,
                                       ocpp::types::ocpp20::GetVariableDataTypeRows::rows()));
    }
};

class GetVariablesConfConverter final : public MessageConverter<GetVariablesConf, GetVariablesConfConverter> {
public:
    static auto rows() {
        using R = GetVariablesConf;
        return rows::record(customDataRow<R>(),
                            rows::list("getVariableResult", &R::getVariableResult,
                                       ocpp::types::ocpp20::GetVariableResultTypeRows::rows()));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_VARIABLES_H
