#ifndef OCPP_CHARGEPOINT_OCPP16_IAUTHENTMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_IAUTHENTMANAGER_H

#include <string>

#include "ocpp16/authorization_types.h"

namespace ocpp {
namespace chargepoint {

/** @brief Decides whether an id tag may charge */
class IAuthentManager {
public:
    virtual ~IAuthentManager() = default;

    /** @brief The verdict for an id tag; parent_id gets the parent id tag that goes with it (empty for none) */
    virtual ocpp::types::ocpp16::AuthorizationStatus authorize(const std::string& id_tag, std::string& parent_id) = 0;
    /** @brief Stores an answer of the central system about an id tag */
    virtual void update(const std::string& id_tag, const ocpp::types::ocpp16::IdTagInfo& id_tag_info) = 0;
    /** @brief The verdict for an ISO 15118 contract token */
    virtual ocpp::types::ocpp16::AuthorizationStatus iso15118Authorize(const std::string& token) = 0;
    /** @brief Stores an answer of the central system about an ISO 15118 contract token */
    virtual void iso15118Update(const std::string& token, const ocpp::types::ocpp16::IdTokenInfoType& id_token_info) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_IAUTHENTMANAGER_H
