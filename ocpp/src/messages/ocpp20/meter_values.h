#ifndef OCPP_MESSAGES_OCPP20_METER_VALUES_H
#define OCPP_MESSAGES_OCPP20_METER_VALUES_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/meter_value_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct MeterValuesReq {
    Optional<CustomDataType> customData;
    int evseId = 0;
    std::vector<ocpp::types::ocpp20::MeterValueType> meterValue;
};

struct MeterValuesConf {
    Optional<CustomDataType> customData;
};

struct MeterValuesReqRows {
    static auto rows() {
        using R = MeterValuesReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("evseId", &R::evseId),
                            rows::list("meterValue", &R::meterValue, t::MeterValueTypeRows::rows()));
    }
};

struct MeterValuesConfRows {
    static auto rows() {
        using R = MeterValuesConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class MeterValuesReqConverter final : public RecordConverter20<MeterValuesReq, MeterValuesReqConverter, MeterValuesReqRows> {};
class MeterValuesConfConverter final : public RecordConverter20<MeterValuesConf, MeterValuesConfConverter, MeterValuesConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_METER_VALUES_H
