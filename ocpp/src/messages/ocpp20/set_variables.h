#ifndef OCPP_MESSAGES_OCPP20_SET_VARIABLES_H
#define OCPP_MESSAGES_OCPP20_SET_VARIABLES_H

#include <vector>

#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetVariablesReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::SetVariableDataType> setVariableData;
};

struct SetVariablesConf {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::SetVariableResultType> setVariableResult;
};

class SetVariablesReqConverter final : public MessageConverter<SetVariablesReq, SetVariablesReqConverter> {
public:
    static auto rows() {
        using R = SetVariablesReq;
        return rows::record(customDataRow<R>(),
                            rows::list("setVariableData", &R::setVariableData,
                                       ocpp::types::ocpp20::SetVariableDataTypeRows::rows()));
    }
};

class SetVariablesConfConverter final : public MessageConverter<SetVariablesConf, SetVariablesConfConverter> {
public:
    static auto rows() {
        using R = SetVariablesConf;
        return rows::record(customDataRow<R>(),
                            rows::list("setVariableResult", &R::setVariableResult,
                                       ocpp::types::ocpp20::SetVariableResultTypeRows::rows()));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_VARIABLES_H
