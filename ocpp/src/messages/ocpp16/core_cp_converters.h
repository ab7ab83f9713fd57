/*
 * Describes, for the payloads of actions started by the charge point, how record members
 * correspond to JSON keys. A converter declares no data of its own: its static rows() builds a
 * table of keys, member pointers and checks, and the RecordConverter base, which knows the derived
 * class through its template argument, works from that table. Row order is part of the behaviour,
 * since it sets the order of the keys and what has been read when a member is refused. Tables for
 * id tag information and meter values come from shared converters, so a change there reaches
 * several payloads. The extern declarations at the end leave the compiled members to a single
 * source file.
 */
#ifndef OCPP_MESSAGES_OCPP16_CORECPCONVERTERS_H
#define OCPP_MESSAGES_OCPP16_CORECPCONVERTERS_H

#include <cstdint>

#include "messages/ocpp16/authorization_converters.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/meter_value_converter.h"
#include "messages/record_converter.h"

// Converters of the core actions that the charge point calls. The StartTransaction, StopTransaction
// and MeterValues payloads are kept by the request queue and sent again later: their written form
// is stored data.

namespace ocpp {
namespace messages {
namespace ocpp16 {

class AuthorizeReqConverter : public RecordConverter<AuthorizeReq, AuthorizeReqConverter> {
public:
    static auto rows() { return rows::record(rows::field("idTag", &AuthorizeReq::idTag)); }
};
class AuthorizeConfConverter : public RecordConverter<AuthorizeConf, AuthorizeConfConverter> {
public:
    static auto rows() {
        // The nested object takes its rows from IdTagInfoConverter, as do the StartTransaction and
        // StopTransaction responses, so a change to those rows alters all three payloads.
        return rows::record(rows::object("idTagInfo", &AuthorizeConf::idTagInfo, IdTagInfoConverter::rows()));
    }
};

class BootNotificationReqConverter : public RecordConverter<BootNotificationReq, BootNotificationReqConverter> {
public:
    static auto rows() {
        using R = BootNotificationReq;
        // Required and optional members use the same kind of row; what may be absent is told by
        // the member's type. Here only chargePointModel and chargePointVendor are plain members,
        // the others are Optional.
        return rows::record(rows::field("chargeBoxSerialNumber", &R::chargeBoxSerialNumber),
                            rows::field("chargePointModel", &R::chargePointModel),
                            rows::field("chargePointSerialNumber", &R::chargePointSerialNumber),
                            rows::field("chargePointVendor", &R::chargePointVendor),
                            rows::field("firmwareVersion", &R::firmwareVersion), rows::field("iccid", &R::iccid),
                            rows::field("imsi", &R::imsi), rows::field("meterSerialNumber", &R::meterSerialNumber),
                            rows::field("meterType", &R::meterType));
    }
};
/** @brief status is read also after a refused currentTime or interval */
class BootNotificationConfConverter : public RecordConverter<BootNotificationConf, BootNotificationConfConverter> {
public:
    static auto rows() {
        using R = BootNotificationConf;
        return rows::record(
            rows::field("currentTime", &R::currentTime), rows::field("interval", &R::interval),
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::RegistrationStatusHelper));
    }
};

/** @brief data must be a JSON string: JSON text travels as text, unchanged */
class DataTransferReqConverter : public RecordConverter<DataTransferReq, DataTransferReqConverter> {
public:
    static auto rows() {
        using R = DataTransferReq;
        // A vendor object such as {"a":1} therefore appears in the payload as the string
        // "{\"a\":1}". The backslashes belong to the JSON encoding; the record holds the bare
        // text.
        return rows::record(rows::field("vendorId", &R::vendorId), rows::field("messageId", &R::messageId),
                            rows::field("data", &R::data));
    }
};
class DataTransferConfConverter : public RecordConverter<DataTransferConf, DataTransferConfConverter> {
public:
    static auto rows() {
        using R = DataTransferConf;
        // data has the same type and kind of row as in DataTransferReq, so the rule that it must
        // be a JSON string holds for the response too.
        return rows::record(
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::DataTransferStatusHelper),
            rows::field("data", &R::data));
    }
};

class HeartbeatReqConverter : public RecordConverter<HeartbeatReq, HeartbeatReqConverter> {
public:
    // An empty table: the record has no members, so nothing is read into it or written from it.
    // The converter still exists so that the action has a request and a response converter like
    // the others.
    static auto rows() { return rows::record(); }
};
class HeartbeatConfConverter : public RecordConverter<HeartbeatConf, HeartbeatConfConverter> {
public:
    static auto rows() { return rows::record(rows::field("currentTime", &HeartbeatConf::currentTime)); }
};

/** @brief meterValue always written, also empty; no entry read after a refused connectorId */
class MeterValuesReqConverter : public RecordConverter<MeterValuesReq, MeterValuesReqConverter> {
public:
    static auto rows() {
        using R = MeterValuesReq;
        // transactionId is Optional because meter values can also be sampled outside a
        // transaction. The keys are shared with payloads already queued, so renaming one affects
        // entries that were stored before the change.
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::field("transactionId", &R::transactionId),
                            rows::list("meterValue", &R::meterValue, MeterValueConverter::rows()));
    }
};
class MeterValuesConfConverter : public RecordConverter<MeterValuesConf, MeterValuesConfConverter> {
public:
    // The response only acknowledges the request, hence the empty table.
    static auto rows() { return rows::record(); }
};

/**
 * @brief connectorId 0 is stored and refused; idTag and meterStart are read whatever the
 *        connector gave (the request queue takes them from a stored payload)
 */
class StartTransactionReqConverter : public RecordConverter<StartTransactionReq, StartTransactionReqConverter> {
public:
    static auto rows() {
        using R = StartTransactionReq;
        // The upper bound is the largest 32-bit value, so where unsigned int has 32 bits only 0
        // falls outside the range. Since stored requests are read back through these same rows, a
        // renamed key would no longer match the entries saved under the old name.
        return rows::record(
            rows::bounded("connectorId", &R::connectorId, 1u, UINT32_MAX, "connectorId field must be > 0"),
            rows::field("idTag", &R::idTag), rows::field("meterStart", &R::meterStart),
            rows::field("reservationId", &R::reservationId), rows::field("timestamp", &R::timestamp));
    }
};
/** @brief transactionId is read also after a refused idTagInfo */
class StartTransactionConfConverter : public RecordConverter<StartTransactionConf, StartTransactionConfConverter> {
public:
    static auto rows() {
        using R = StartTransactionConf;
        // The transactionId received here is the one that later MeterValues and StopTransaction
        // requests carry, which is why it matters even when the tag information cannot be used.
        return rows::record(rows::object("idTagInfo", &R::idTagInfo, IdTagInfoConverter::rows()),
                            rows::field("transactionId", &R::transactionId));
    }
};

/** @brief Read in record order, written with the status before the optional members */
class StatusNotificationReqConverter
    : public RecordConverter<StatusNotificationReq, StatusNotificationReqConverter> {
private:
    // Rows needed by both tables below are built by helpers, which keeps key, member and
    // enumeration helper the same for reading and writing. The helpers must stand above rows() and
    // writeRows(), because their return types are deduced from their bodies.
    static auto connectorId() { return rows::field("connectorId", &StatusNotificationReq::connectorId); }
    static auto errorCode() {
        return rows::enumeration("errorCode", &StatusNotificationReq::errorCode,
                                 ocpp::types::ocpp16::ChargePointErrorCodeHelper);
    }
    static auto status() {
        return rows::enumeration("status", &StatusNotificationReq::status,
                                 ocpp::types::ocpp16::ChargePointStatusHelper);
    }

public:
    // Table for reading. It follows the member order of StatusNotificationReq, with info between
    // errorCode and status.
    static auto rows() {
        using R = StatusNotificationReq;
        return rows::record(connectorId(), errorCode(), rows::field("info", &R::info), status(),
                            rows::field("timestamp", &R::timestamp), rows::field("vendorId", &R::vendorId),
                            rows::field("vendorErrorCode", &R::vendorErrorCode));
    }
    // Table for writing; the other converters in this header declare rows() alone. It must list
    // the same members as rows(), since a member added to only one table would be read but not
    // written, or the reverse. Only the position of info differs: it moves from before status to
    // after timestamp.
    static auto writeRows() {
        using R = StatusNotificationReq;
        return rows::record(connectorId(), errorCode(), status(), rows::field("timestamp", &R::timestamp),
                            rows::field("info", &R::info), rows::field("vendorId", &R::vendorId),
                            rows::field("vendorErrorCode", &R::vendorErrorCode));
    }
};
class StatusNotificationConfConverter
    : public RecordConverter<StatusNotificationConf, StatusNotificationConfConverter> {
public:
    // No members to convert; the response is a bare acknowledgement.
    static auto rows() { return rows::record(); }
};

/** @brief transactionData absent reads as empty and is written only when not empty */
class StopTransactionReqConverter : public RecordConverter<StopTransactionReq, StopTransactionReqConverter> {
public:
    static auto rows() {
        using R = StopTransactionReq;
        // The samples use the same rows as in MeterValuesReq but another kind of list. With no
        // samples, the transactionData key is left out here, whereas MeterValuesReq writes an
        // empty meterValue array. As with the other queued requests, the keys must keep matching
        // payloads that were stored earlier.
        return rows::record(rows::field("idTag", &R::idTag), rows::field("meterStop", &R::meterStop),
                            rows::field("timestamp", &R::timestamp), rows::field("transactionId", &R::transactionId),
                            rows::enumeration("reason", &R::reason, ocpp::types::ocpp16::ReasonHelper),
                            rows::optionalList("transactionData", &R::transactionData, MeterValueConverter::rows()));
    }
};
class StopTransactionConfConverter : public RecordConverter<StopTransactionConf, StopTransactionConfConverter> {
public:
    static auto rows() {
        // The row is built as in AuthorizeConf, yet the member is Optional here, so a response may
        // come without any tag information.
        return rows::record(rows::object("idTagInfo", &StopTransactionConf::idTagInfo, IdTagInfoConverter::rows()));
    }
};

}  // namespace ocpp16

// Built once, in core_cp_converters.cpp
extern template class RecordConverter<ocpp16::AuthorizeReq, ocpp16::AuthorizeReqConverter>;
// Deriving from RecordConverter already instantiates the class itself wherever this header is
// included; the extern lines hold back only the implicit instantiation of its non-inline members.
// A line here without its counterpart in the source file can therefore compile and still fail at
// link time.
extern template class RecordConverter<ocpp16::AuthorizeConf, ocpp16::AuthorizeConfConverter>;
extern template class RecordConverter<ocpp16::BootNotificationReq, ocpp16::BootNotificationReqConverter>;
extern template class RecordConverter<ocpp16::BootNotificationConf, ocpp16::BootNotificationConfConverter>;
extern template class RecordConverter<ocpp16::DataTransferReq, ocpp16::DataTransferReqConverter>;
extern template class RecordConverter<ocpp16::DataTransferConf, ocpp16::DataTransferConfConverter>;
extern template class RecordConverter<ocpp16::HeartbeatReq, ocpp16::HeartbeatReqConverter>;
extern template class RecordConverter<ocpp16::HeartbeatConf, ocpp16::HeartbeatConfConverter>;
extern template class RecordConverter<ocpp16::MeterValuesReq, ocpp16::MeterValuesReqConverter>;
extern template class RecordConverter<ocpp16::MeterValuesConf, ocpp16::MeterValuesConfConverter>;
extern template class RecordConverter<ocpp16::StartTransactionReq, ocpp16::StartTransactionReqConverter>;
extern template class RecordConverter<ocpp16::StartTransactionConf, ocpp16::StartTransactionConfConverter>;
extern template class RecordConverter<ocpp16::StatusNotificationReq, ocpp16::StatusNotificationReqConverter>;
extern template class RecordConverter<ocpp16::StatusNotificationConf, ocpp16::StatusNotificationConfConverter>;
extern template class RecordConverter<ocpp16::StopTransactionReq, ocpp16::StopTransactionReqConverter>;
extern template class RecordConverter<ocpp16::StopTransactionConf, ocpp16::StopTransactionConfConverter>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CORECPCONVERTERS_H
