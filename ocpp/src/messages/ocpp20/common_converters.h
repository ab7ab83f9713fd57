#ifndef OCPP_MESSAGES_OCPP20_COMMON_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_COMMON_CONVERTERS_H

#include "messages/record_converter.h"
#include "ocpp20/common_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Rows of each record in JSON order, shared by its converter and the records that nest it

namespace rows = ocpp::messages::rows;
using ocpp::messages::RecordConverter20;

struct CustomDataTypeRows {
    static auto rows() { return rows::record(rows::field("vendorId", &CustomDataType::vendorId)); }
};
/** @brief The custom data member, first of every record */
template <typename R>
auto customDataRow() {
    return rows::object("customData", &R::customData, CustomDataTypeRows::rows());
}

struct StatusInfoTypeRows {
    static auto rows() {
        using R = StatusInfoType;
        return rows::record(customDataRow<R>(), rows::field("reasonCode", &R::reasonCode),
                            rows::field("additionalInfo", &R::additionalInfo));
    }
};

struct EVSETypeRows {
    static auto rows() {
        using R = EVSEType;
        return rows::record(customDataRow<R>(), rows::bounded("id", &R::id, 0, INT32_MAX, rows::kOutOfRange),
                            rows::bounded("connectorId", &R::connectorId, 0, INT32_MAX, rows::kOutOfRange));
    }
};

// clang-format off
class CustomDataTypeConverter final : public RecordConverter20<CustomDataType, CustomDataTypeConverter, CustomDataTypeRows> {};
class StatusInfoTypeConverter final : public RecordConverter20<StatusInfoType, StatusInfoTypeConverter, StatusInfoTypeRows> {};
class EVSETypeConverter final : public RecordConverter20<EVSEType, EVSETypeConverter, EVSETypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_COMMON_CONVERTERS_H
