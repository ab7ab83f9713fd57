#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_MONITORING_REPORT_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_MONITORING_REPORT_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/monitoring_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** @brief generatedAt is read last: after a refused monitor it is not looked up */
struct NotifyMonitoringReportReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::MonitoringDataType> monitor;
    int requestId = 0;
    /** Absent, false or true */
    Optional<bool> tbc;
    int seqNo = 0;
    DateTime generatedAt;
};

struct NotifyMonitoringReportConf {
    Optional<CustomDataType> customData;
};

class NotifyMonitoringReportReqConverter final
    : public MessageConverter<NotifyMonitoringReportReq, NotifyMonitoringReportReqConverter> {
public:
    static auto rows() {
        using R = NotifyMonitoringReportReq;
        return rows::record(
            customDataRow<R>(),
            rows::optionalList("monitor", &R::monitor, ocpp::types::ocpp20::MonitoringDataTypeRows::rows()),
            rows::field("requestId", &R::requestId), rows::field("tbc", &R::tbc),
            rows::field("seqNo", &R::seqNo), rows::field("generatedAt", &R::generatedAt));
    }
};

class NotifyMonitoringReportConfConverter final
    : public MessageConverter<NotifyMonitoringReportConf, NotifyMonitoringReportConfConverter> {
public:
    static auto rows() { return rows::record(customDataRow<NotifyMonitoringReportConf>()); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_MONITORING_REPORT_H
