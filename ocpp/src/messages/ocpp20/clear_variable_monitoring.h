/*
 * Defines the ClearVariableMonitoring request, a list of monitor ids, and its reply, a list of
 * result records. Both converters derive from MessageConverter and hold their rows themselves.
 */
#ifndef OCPP_MESSAGES_OCPP20_CLEAR_VARIABLE_MONITORING_H
#define OCPP_MESSAGES_OCPP20_CLEAR_VARIABLE_MONITORING_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/monitoring_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ClearVariableMonitoringReq {
    Optional<CustomDataType> customData;
    std::vector<int> id;
};

struct ClearVariableMonitoringConf {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::ClearMonitoringResultType> clearMonitoringResult;
};

class ClearVariableMonitoringReqConverter final
    : public MessageConverter<ClearVariableMonitoringReq, ClearVariableMonitoringReqConverter> {
public:
    static auto rows() {
        using R = ClearVariableMonitoringReq;
        // values is for bare numbers and takes no nested rows: the ids 3 and 7 are written as the
        // array [3, 7] under the singular key id.
        return rows::record(customDataRow<R>(), rows::values("id", &R::id));
    }
};

class ClearVariableMonitoringConfConverter final
    : public MessageConverter<ClearVariableMonitoringConf, ClearVariableMonitoringConfConverter> {
public:
    static auto rows() {
        using R = ClearVariableMonitoringConf;
        // list is for records, so it also needs the rows of one element. Nothing here compares the
        // number of results with the number of ids requested.
        return rows::record(customDataRow<R>(),
                            rows::list("clearMonitoringResult", &R::clearMonitoringResult,
                                       ocpp::types::ocpp20::ClearMonitoringResultTypeRows::rows()));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CLEAR_VARIABLE_MONITORING_H
