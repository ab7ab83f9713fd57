#ifndef OCPP_CHARGEPOINT_OCPP16_ISMARTCHARGINGMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ISMARTCHARGINGMANAGER_H

#include "ocpp16/charging_profile.h"
#include "ocpp16/feature_profile_enums.h"
#include "ocpp16/smart_charging_setpoint.h"
#include "optional.h"

namespace ocpp {
namespace chargepoint {

/** @brief Charging limits of the connectors and the transaction profiles' life cycle */
class ISmartChargingManager {
public:
    virtual ~ISmartChargingManager() = default;

    /**
     * @brief Limits in force now: the charge point's own, and the connector's capped by it
     * @return false (setpoints untouched) when the connector does not exist
     */
    virtual bool getSetpoint(unsigned int connector_id,
                             ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& charge_point_setpoint,
                             ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& connector_setpoint,
                             ocpp::types::ocpp16::ChargingRateUnitType unit) = 0;

    /**
     * @brief Installs a TxProfile received before its transaction exists (connector 0: for the
     *        first transaction on any connector)
     * @return false for another purpose, a profile bound to a transaction, an invalid schedule,
     *         or when no more profiles may be installed
     */
    virtual bool installTxProfile(unsigned int connector_id, const ocpp::types::ocpp16::ChargingProfile& profile) = 0;

    /** @brief Binds the waiting TxProfiles of the connector and of connector 0 to the transaction started */
    virtual void assignPendingTxProfiles(unsigned int connector_id, int transaction_id) = 0;

    /** @brief Removes every TxProfile of the connector (its transaction has stopped) */
    virtual void clearTxProfiles(unsigned int connector_id) = 0;

    /**
     * @brief Binds the connector's TxProfiles of the provisional transaction id -1 to the id the
     *        central system gave, once it is known
     */
    virtual void rebindTxProfiles(unsigned int connector_id, int transaction_id) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ISMARTCHARGINGMANAGER_H
