/*
 * Describes three authorization records as lists of rows, each tying a JSON member name to a
 * member of the record, and for an enumeration also to its helper. Each class passes itself to
 * RecordConverter, which lets the base reach its static rows(). The rows of one record can be
 * nested in another's, as AuthorizationData does with IdTagInfo.
 */
#ifndef OCPP_MESSAGES_OCPP16_AUTHORIZATIONCONVERTERS_H
#define OCPP_MESSAGES_OCPP16_AUTHORIZATIONCONVERTERS_H

#include "messages/record_converter.h"
#include "ocpp16/authorization_types.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

class IdTagInfoConverter : public RecordConverter<ocpp::types::ocpp16::IdTagInfo, IdTagInfoConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::IdTagInfo;
        return rows::record(rows::field("expiryDate", &R::expiryDate),
                            rows::field("parentIdTag", &R::parentIdTag),
                            rows::enumeration("status", &R::status, ocpp::types::ocpp16::AuthorizationStatusHelper));
    }
};

class AuthorizationDataConverter
    : public RecordConverter<ocpp::types::ocpp16::AuthorizationData, AuthorizationDataConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::AuthorizationData;
        // rows() has a deduced return type, so IdTagInfoConverter must stay defined above this
        // class for the nested call to compile.
        return rows::record(rows::field("idTag", &R::idTag),
                            rows::object("idTagInfo", &R::idTagInfo, IdTagInfoConverter::rows()));
    }
};

class IdTokenInfoTypeConverter
    : public RecordConverter<ocpp::types::ocpp16::IdTokenInfoType, IdTokenInfoTypeConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::IdTokenInfoType;
        // Shares the status helper with IdTagInfo, so a change to that helper reaches both
        // records.
        return rows::record(rows::enumeration("status", &R::status, ocpp::types::ocpp16::AuthorizationStatusHelper),
                            rows::field("cacheExpiryDateTime", &R::cacheExpiryDateTime));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_AUTHORIZATIONCONVERTERS_H
