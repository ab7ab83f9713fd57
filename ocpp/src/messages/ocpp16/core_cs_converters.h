/*
 * Describes how requests from the central system and the answers of the charge point correspond to
 * JSON. Each converter supplies a static rows() table, and the RecordConverter base it derives
 * from does the work with it. Many answers consist of a single status, converted through the
 * helper of its enumeration. Checks sit in the rows of the requests, where the choice between a
 * plain and a bounded row decides whether connector 0 is let through. The remote start request
 * embeds the charging profile table, so the limits set there apply to it as well.
 */
#ifndef OCPP_MESSAGES_OCPP16_CORECSCONVERTERS_H
#define OCPP_MESSAGES_OCPP16_CORECSCONVERTERS_H

#include <cstdint>

#include "messages/ocpp16/charging_profile_converters.h"
#include "messages/ocpp16/core_cs_messages.h"
#include "messages/record_converter.h"

// Converters of the core actions that the central system calls

namespace ocpp {
namespace messages {
namespace ocpp16 {

/** @brief connectorId 0 stands for the whole charge point and is accepted */
class ChangeAvailabilityReqConverter : public RecordConverter<ChangeAvailabilityReq, ChangeAvailabilityReqConverter> {
public:
    static auto rows() {
        using R = ChangeAvailabilityReq;
        // A plain field row lets 0 through, unlike the bounded row in UnlockConnectorReqConverter.
        // A lower bound of 1 here would refuse requests aimed at the whole charge point.
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::enumeration("type", &R::type, ocpp::types::ocpp16::AvailabilityTypeHelper));
    }
};
class ChangeAvailabilityConfConverter
    : public RecordConverter<ChangeAvailabilityConf, ChangeAvailabilityConfConverter> {
public:
    static auto rows() {
        // The helper passed to an enumeration row has to belong to the type of the member, as it
        // supplies the link between enumerators and their JSON text.
        return rows::record(rows::enumeration("status", &ChangeAvailabilityConf::status,
                                              ocpp::types::ocpp16::AvailabilityStatusHelper));
    }
};

class ChangeConfigurationReqConverter
    : public RecordConverter<ChangeConfigurationReq, ChangeConfigurationReqConverter> {
public:
    static auto rows() {
        using R = ChangeConfigurationReq;
        // value stays text whatever the setting holds: a number such as 300 arrives as "300". Its
        // meaning and range are not checked by these rows, so that is left to the code that
        // applies the setting.
        return rows::record(rows::field("key", &R::key), rows::field("value", &R::value));
    }
};
class ChangeConfigurationConfConverter
    : public RecordConverter<ChangeConfigurationConf, ChangeConfigurationConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &ChangeConfigurationConf::status,
                                              ocpp::types::ocpp16::ConfigurationStatusHelper));
    }
};

class ClearCacheReqConverter : public RecordConverter<ClearCacheReq, ClearCacheReqConverter> {
public:
    // The request has no members, so its table is empty; only the response carries data.
    static auto rows() { return rows::record(); }
};
class ClearCacheConfConverter : public RecordConverter<ClearCacheConf, ClearCacheConfConverter> {
public:
    static auto rows() {
        return rows::record(
            rows::enumeration("status", &ClearCacheConf::status, ocpp::types::ocpp16::ClearCacheStatusHelper));
    }
};

/** @brief Keys written when set, also as an empty array */
class GetConfigurationReqConverter : public RecordConverter<GetConfigurationReq, GetConfigurationReqConverter> {
public:
    // Despite its singular name, key holds an array of strings. The Optional around the vector
    // keeps an absent key apart from an empty array.
    static auto rows() { return rows::record(rows::texts("key", &GetConfigurationReq::key)); }
};
/** @brief Each list written when set, also empty; an entry's value only when set */
class GetConfigurationConfConverter
    : public RecordConverter<GetConfigurationConf, GetConfigurationConfConverter> {
public:
    static auto rows() {
        using R = GetConfigurationConf;
        using K = ocpp::types::ocpp16::KeyValue;
        // configurationKey is a list of objects whose rows are given in place, while unknownKey is
        // a list of bare strings and so uses a texts row. Because value is written only when set,
        // an entry can report a key as known without giving its value.
        return rows::record(rows::list("configurationKey", &R::configurationKey,
                                       rows::record(rows::field("key", &K::key), rows::field("readonly", &K::readonly),
                                                    rows::field("value", &K::value))),
                            rows::texts("unknownKey", &R::unknownKey));
    }
};

/** @brief connectorId 0 is accepted (the transaction manager rejects it); no profile read after a refusal */
class RemoteStartTransactionReqConverter
    : public RecordConverter<RemoteStartTransactionReq, RemoteStartTransactionReqConverter> {
public:
    static auto rows() {
        using R = RemoteStartTransactionReq;
        // The profile row comes last on purpose of order: moved up, it would be read before
        // connectorId and idTag had been checked. Its table is the one from
        // ChargingProfileConverter, so the limit of 1 to 3 on numberPhases also holds for a
        // profile received here.
        return rows::record(rows::field("connectorId", &R::connectorId), rows::field("idTag", &R::idTag),
                            rows::object("chargingProfile", &R::chargingProfile, ChargingProfileConverter::rows()));
    }
};
class RemoteStartTransactionConfConverter
    : public RecordConverter<RemoteStartTransactionConf, RemoteStartTransactionConfConverter> {
public:
    static auto rows() {
        // Remote start and remote stop answer with the same enumeration, so a change to its helper
        // affects both responses.
        return rows::record(rows::enumeration("status", &RemoteStartTransactionConf::status,
                                              ocpp::types::ocpp16::RemoteStartStopStatusHelper));
    }
};

class RemoteStopTransactionReqConverter
    : public RecordConverter<RemoteStopTransactionReq, RemoteStopTransactionReqConverter> {
public:
    // No range is set for transactionId: zero and negative numbers pass this row, and matching the
    // id to a running transaction is left to the code that handles the request.
    static auto rows() { return rows::record(rows::field("transactionId", &RemoteStopTransactionReq::transactionId)); }
};
class RemoteStopTransactionConfConverter
    : public RecordConverter<RemoteStopTransactionConf, RemoteStopTransactionConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &RemoteStopTransactionConf::status,
                                              ocpp::types::ocpp16::RemoteStartStopStatusHelper));
    }
};

class ResetReqConverter : public RecordConverter<ResetReq, ResetReqConverter> {
public:
    static auto rows() {
        // The kind of reset is the only content of the request and is a plain member, not an
        // Optional one.
        return rows::record(rows::enumeration("type", &ResetReq::type, ocpp::types::ocpp16::ResetTypeHelper));
    }
};
class ResetConfConverter : public RecordConverter<ResetConf, ResetConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &ResetConf::status, ocpp::types::ocpp16::ResetStatusHelper));
    }
};

/** @brief connectorId 0 is stored and refused with the code only */
class UnlockConnectorReqConverter : public RecordConverter<UnlockConnectorReq, UnlockConnectorReqConverter> {
public:
    static auto rows() {
        // The range is the one used in StartTransactionReqConverter, where a message text is given
        // instead. With kCodeOnly, connector 0 is refused without such a text, while 1 and above
        // are accepted.
        return rows::record(
            rows::bounded("connectorId", &UnlockConnectorReq::connectorId, 1u, UINT32_MAX, rows::kCodeOnly));
    }
};
class UnlockConnectorConfConverter : public RecordConverter<UnlockConnectorConf, UnlockConnectorConfConverter> {
public:
    static auto rows() {
        // This status has its own enumeration and helper, not shared with the other responses in
        // this header.
        return rows::record(
            rows::enumeration("status", &UnlockConnectorConf::status, ocpp::types::ocpp16::UnlockStatusHelper));
    }
};

}  // namespace ocpp16

// Built once, in core_cs_converters.cpp
extern template class RecordConverter<ocpp16::ChangeAvailabilityReq, ocpp16::ChangeAvailabilityReqConverter>;
// These declarations must stay in step with the source file. One that is missing here costs only
// repeated instantiation in the files that use the converter; one that is missing there can break
// linking.
extern template class RecordConverter<ocpp16::ChangeAvailabilityConf, ocpp16::ChangeAvailabilityConfConverter>;
extern template class RecordConverter<ocpp16::ChangeConfigurationReq, ocpp16::ChangeConfigurationReqConverter>;
extern template class RecordConverter<ocpp16::ChangeConfigurationConf, ocpp16::ChangeConfigurationConfConverter>;
extern template class RecordConverter<ocpp16::ClearCacheReq, ocpp16::ClearCacheReqConverter>;
extern template class RecordConverter<ocpp16::ClearCacheConf, ocpp16::ClearCacheConfConverter>;
extern template class RecordConverter<ocpp16::GetConfigurationReq, ocpp16::GetConfigurationReqConverter>;
extern template class RecordConverter<ocpp16::GetConfigurationConf, ocpp16::GetConfigurationConfConverter>;
extern template class RecordConverter<ocpp16::RemoteStartTransactionReq, ocpp16::RemoteStartTransactionReqConverter>;
extern template class RecordConverter<ocpp16::RemoteStartTransactionConf, ocpp16::RemoteStartTransactionConfConverter>;
extern template class RecordConverter<ocpp16::RemoteStopTransactionReq, ocpp16::RemoteStopTransactionReqConverter>;
extern template class RecordConverter<ocpp16::RemoteStopTransactionConf, ocpp16::RemoteStopTransactionConfConverter>;
extern template class RecordConverter<ocpp16::ResetReq, ocpp16::ResetReqConverter>;
extern template class RecordConverter<ocpp16::ResetConf, ocpp16::ResetConfConverter>;
extern template class RecordConverter<ocpp16::UnlockConnectorReq, ocpp16::UnlockConnectorReqConverter>;
extern template class RecordConverter<ocpp16::UnlockConnectorConf, ocpp16::UnlockConnectorConfConverter>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CORECSCONVERTERS_H
