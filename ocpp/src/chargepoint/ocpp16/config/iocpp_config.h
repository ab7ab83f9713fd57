/*
 * Abstract access to the OCPP 1.6 settings of the stack. Values leave it either through typed
 * getters, with durations in seconds and lists as one unsplit string, or by key name as text
 * through getConfiguration. Changes enter by name through setConfiguration, except for the
 * heartbeat interval, which also has a typed setter. Nothing is stored here, so an implementing
 * class has to provide the storage and override every operation. Connectors depends on it for the
 * number of records it builds.
 */
#ifndef OCPP_CHARGEPOINT_OCPP16_IOCPPCONFIG_H
#define OCPP_CHARGEPOINT_OCPP16_IOCPPCONFIG_H

#include <chrono>
#include <string>
#include <vector>

#include "ci_string_type.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/key_value.h"

namespace ocpp {
namespace config {

/** @brief The OCPP 1.6 configuration keys; every getter reads the key anew, so a change is seen at once */
class IOcppConfig {
public:
    // Virtual, so that an implementation can be destroyed through a pointer to this interface.
    virtual ~IOcppConfig() = default;

    /** @brief Appends one record per known requested key and the others to unknownKey;
     *         no key asks for every known key */
    virtual void getConfiguration(const std::vector<ocpp::types::CiStringType<50>>& key,
                                  std::vector<ocpp::types::ocpp16::KeyValue>& configurationKey,
                                  std::vector<ocpp::types::CiStringType<50>>& unknownKey) = 0;
    /** @brief Stores a value; the key is compared exactly */
    virtual ocpp::types::ocpp16::ConfigurationStatus setConfiguration(const std::string& key,
                                                                      const std::string& value) = 0;

    // Core profile
    virtual bool allowOfflineTxForUnknownId() const = 0;
    virtual bool authorizationCacheEnabled() const = 0;
    virtual bool authorizeRemoteTxRequests() const = 0;
    virtual unsigned int blinkRepeat() const = 0;
    // In OCPP 1.6 zero turns clock aligned readings off, so test for zero before using the value
    // as a period or divisor.
    virtual std::chrono::seconds clockAlignedDataInterval() const = 0;
    virtual std::chrono::seconds connectionTimeOut() const = 0;
    virtual std::string connectorPhaseRotation() const = 0;
    virtual unsigned int connectorPhaseRotationMaxLength() const = 0;
    virtual unsigned int getConfigurationMaxKeys() const = 0;
    // Shares its name with the setter further down: without an argument it reads, with a duration
    // it writes. A class that declares only one of the two hides the other from calls made through
    // that class.
    virtual std::chrono::seconds heartbeatInterval() const = 0;
    virtual unsigned int lightIntensity() const = 0;
    virtual bool localAuthorizeOffline() const = 0;
    virtual bool localPreAuthorize() const = 0;
    virtual unsigned int maxEnergyOnInvalidId() const = 0;
    virtual std::string meterValuesAlignedData() const = 0;
    // Counts list items, not characters: "Voltage,Temperature" has length 2. The same holds for
    // the other MaxLength getters that belong to a comma separated list.
    virtual unsigned int meterValuesAlignedDataMaxLength() const = 0;
    virtual std::string meterValuesSampledData() const = 0;
    virtual unsigned int meterValuesSampledDataMaxLength() const = 0;
    // As with the clock aligned interval, zero means that no periodic samples are taken.
    virtual std::chrono::seconds meterValueSampleInterval() const = 0;
    virtual std::chrono::seconds minimumStatusDuration() const = 0;
    // Physical connectors only, without id 0: a value of 2 makes Connectors build three records,
    // ids 0 to 2. A changed value no longer matches the stored row count, and the next load then
    // replaces all rows with defaults.
    virtual unsigned int numberOfConnectors() const = 0;
    virtual unsigned int resetRetries() const = 0;
    virtual bool stopTransactionOnEVSideDisconnect() const = 0;
    virtual bool stopTransactionOnInvalidId() const = 0;
    virtual std::string stopTxnAlignedData() const = 0;
    virtual unsigned int stopTxnAlignedDataMaxLength() const = 0;
    virtual std::string stopTxnSampledData() const = 0;
    virtual unsigned int stopTxnSampledDataMaxLength() const = 0;
    virtual std::string supportedFeatureProfiles() const = 0;
    virtual unsigned int supportedFeatureProfilesMaxLength() const = 0;
    virtual unsigned int transactionMessageAttempts() const = 0;
    // Base of a growing delay: OCPP 1.6 multiplies it by the number of sends already made, so 60 s
    // gives waits of 60 s, then 120 s.
    virtual std::chrono::seconds transactionMessageRetryInterval() const = 0;
    virtual bool unlockConnectorOnEVSideDisconnect() const = 0;
    virtual std::chrono::seconds webSocketPingInterval() const = 0;

    // Local authorisation list
    virtual bool localAuthListEnabled() const = 0;
    virtual unsigned int localAuthListMaxLength() const = 0;
    virtual unsigned int sendLocalListMaxLength() const = 0;

    // Reservation
    virtual bool reserveConnectorZeroSupported() const = 0;

    // Smart charging
    virtual unsigned int chargeProfileMaxStackLevel() const = 0;
    // A comma separated list as well, so look for a unit among its items instead of comparing the
    // whole string.
    virtual std::string chargingScheduleAllowedChargingRateUnit() const = 0;
    virtual unsigned int chargingScheduleMaxPeriods() const = 0;
    virtual bool connectorSwitch3to1PhaseSupported() const = 0;
    virtual unsigned int maxChargingProfilesInstalled() const = 0;

    /** @brief Stores the interval given by a boot answer */
    virtual void heartbeatInterval(std::chrono::seconds interval) = 0;

    // Security
    virtual bool additionalRootCertificateCheck() const = 0;
    virtual std::string authorizationKey() const = 0;
    virtual unsigned int certificateSignedMaxChainSize() const = 0;
    virtual unsigned int certificateStoreMaxLength() const = 0;
    virtual std::string cpoName() const = 0;
    virtual unsigned int securityProfile() const = 0;
    virtual std::string supportedFileTransferProtocols() const = 0;

    // ISO 15118
    virtual bool centralContractValidationAllowed() const = 0;
    // First wait for a signed certificate before the request is repeated; the wait doubles with
    // each repetition, up to certSigningRepeatTimes.
    virtual std::chrono::seconds certSigningWaitMinimum() const = 0;
    virtual unsigned int certSigningRepeatTimes() const = 0;
    virtual bool contractValidationOffline() const = 0;
    virtual bool iso15118PnCEnabled() const = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_IOCPPCONFIG_H
