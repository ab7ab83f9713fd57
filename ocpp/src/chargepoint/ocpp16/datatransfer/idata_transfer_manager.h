#ifndef OCPP_CHARGEPOINT_OCPP16_IDATATRANSFERMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_IDATATRANSFERMANAGER_H

#include <string>

#include "ocpp16/core_profile_enums.h"

namespace ocpp {
namespace chargepoint {

/** @brief Routes incoming DataTransfer requests by vendor id */
class IDataTransferManager {
public:
    /** @brief Takes the DataTransfer requests of one vendor id */
    class IDataTransferHandler {
    public:
        virtual ~IDataTransferHandler() = default;
        virtual ocpp::types::ocpp16::DataTransferStatus onDataTransferRequest(const std::string& vendor_id,
                                                                              const std::string& message_id,
                                                                              const std::string& request_data,
                                                                              std::string& response_data) = 0;
    };

    virtual ~IDataTransferManager() = default;

    /** @brief Vendor ids compare exactly; a second registration replaces the first */
    virtual void registerHandler(const std::string& vendor_id, IDataTransferHandler& handler) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_IDATATRANSFERMANAGER_H
