#ifndef OCPP_MESSAGES_OCPP20_MESSAGE_ROWS_H
#define OCPP_MESSAGES_OCPP20_MESSAGE_ROWS_H

#include "messages/ocpp20/action_names.h"
#include "messages/ocpp20/common_converters.h"

// What every message record and converter of the 2.0.1 stack shares: the converter base under the
// 2.0.1 rules and the rows that many payloads repeat

namespace ocpp {
namespace messages {
namespace ocpp20 {

using ocpp::types::CiStringType;
using ocpp::types::DateTime;
using ocpp::types::Optional;
using ocpp::types::ocpp20::CustomDataType;
using ocpp::types::ocpp20::StatusInfoType;

/** @brief Converter of a message record R whose rows Derived::rows() gives */
template <typename R, typename Derived>
using MessageConverter = RecordConverter<R, Derived, rows::Stack20>;

/** @brief The custom data member, first of every payload */
template <typename R>
auto customDataRow() {
    return ocpp::types::ocpp20::customDataRow<R>();
}

/** @brief Rows of an answer made of a status and its optional detail */
template <typename R, typename E>
auto statusRows(const ocpp::types::EnumToStringFromString<E>& table) {
    return rows::record(
        customDataRow<R>(), rows::enumeration("status", &R::status, table),
        rows::object("statusInfo", &R::statusInfo, ocpp::types::ocpp20::StatusInfoTypeRows::rows()));
}

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_MESSAGE_ROWS_H
