#ifndef OCPP_CHARGEPOINT_OCPP16_IMETERVALUESMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_IMETERVALUESMANAGER_H

#include <vector>

#include "ocpp16/meter_value.h"

namespace ocpp {
namespace chargepoint {

/** @brief Meter values of the transactions, as the transaction code sees them */
class IMeterValuesManager {
public:
    virtual ~IMeterValuesManager() = default;
    /** @brief Sends meter values the firmware built, not queued; true when answered */
    virtual bool sendMeterValues(unsigned int connector_id, const std::vector<ocpp::types::ocpp16::MeterValue>& values) = 0;
    /** @brief Starts the periodic samples of the connector's transaction */
    virtual void startSampledMeterValues(unsigned int connector_id) = 0;
    /** @brief Stops them */
    virtual void stopSampledMeterValues(unsigned int connector_id) = 0;
    /**
     * @brief The stored stop samples of a transaction of the connector, oldest first; they stay
     *        stored until removeTxStopMeterValues. Must not take the connector's mutex.
     */
    virtual std::vector<ocpp::types::ocpp16::MeterValue> getTxStopMeterValues(unsigned int connector_id,
                                                                              int transaction_id) = 0;
    /** @brief Deletes them once they were handed over. Must not take the connector's mutex. */
    virtual void removeTxStopMeterValues(unsigned int connector_id, int transaction_id) = 0;
    /**
     * @brief The stored stop samples of a provisional id now belong to the id the central system
     *        gave. Must not take the connector's mutex.
     */
    virtual void rekeyTxStopMeterValues(unsigned int connector_id, int provisional_id, int transaction_id) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_IMETERVALUESMANAGER_H
