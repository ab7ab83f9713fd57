#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_REPORT_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_REPORT_H

#include <vector>

#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyReportReq {
    Optional<CustomDataType> customData;
    int requestId = 0;
    DateTime generatedAt;
    std::vector<ocpp::types::ocpp20::ReportDataType> reportData;
    /** Absent, false or true */
    Optional<bool> tbc;
    int seqNo = 0;
};

struct NotifyReportConf {
    Optional<CustomDataType> customData;
};

class NotifyReportReqConverter final : public MessageConverter<NotifyReportReq, NotifyReportReqConverter> {
public:
    static auto rows() {
        using R = NotifyReportReq;
        return rows::record(
            customDataRow<R>(), rows::field("requestId", &R::requestId),
            rows::field("generatedAt", &R::generatedAt),
            rows::optionalList("reportData", &R::reportData, ocpp::types::ocpp20::ReportDataTypeRows::rows()),
            rows::field("tbc", &R::tbc), rows::field("seqNo", &R::seqNo));
    }
};

class NotifyReportConfConverter final : public MessageConverter<NotifyReportConf, NotifyReportConfConverter> {
public:
    static auto rows() { return rows::record(customDataRow<NotifyReportConf>()); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_REPORT_H
