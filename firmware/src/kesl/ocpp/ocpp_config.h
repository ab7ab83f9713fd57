/*
 * Gives the OCPP stack typed access to configuration values that are kept as text in a shared INI
 * document. Each getter names its key and goes through one of four private helpers, which fetch
 * the text afresh and convert it to a bool, number or duration. Changes arrive either by key name
 * through setConfiguration, which checks them against the key table, or through the heartbeat
 * setter, which bounds its argument itself. The flag bits and the key map describe what the
 * central system may do with a key; the typed getters do not consult them.
 */
#pragma once

#include <map>
#include <string>

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "kesl/ocpp/locked_ini_document.h"

namespace kesl {

// The keys the central system may read and change, with their flag bits.
namespace config_flags {
// Without this bit a key is still listed in the answer to the central system, but without its
// value.
constexpr unsigned int READABLE = 1;
constexpr unsigned int WRITABLE = 2;
// Changes only the status returned after a successful store, not whether or when the value is
// written.
constexpr unsigned int REBOOT = 4;
// Each flag is a separate power of two so that they combine with |: a readable and writable key of
// the "Ocpp" section has 1 + 2 + 8 = 11. A further flag would have to start at 16.
constexpr unsigned int OCPP_SECTION = 8;  // else the "ChargePoint" section
}  // namespace config_flags
// Maps each key name to its flag bits. It is generated from the key table in the source file, so a
// new key is added there; the value type of a key is not visible here.
extern const std::map<std::string, unsigned int> CONFIGURATION_VALUES;

// The OCPP 1.6 configuration keys over the "Ocpp" section of a locked document (and three
// "ChargePoint" settings the central system may see). Nothing is cached.
class OcppConfig : public ::ocpp::config::IOcppConfig {
public:
    // Keeps a reference, so the document must outlive this object.
    explicit OcppConfig(LockedIniDocument& document) : m_document(document) {}

    // An empty key list asks for all keys. Results are appended to both output vectors without
    // clearing them, so the caller passes them in empty.
    void getConfiguration(const std::vector<::ocpp::types::CiStringType<50>>& key,
                          std::vector<::ocpp::types::ocpp16::KeyValue>& configurationKey,
                          std::vector<::ocpp::types::CiStringType<50>>& unknownKey) override;
    // Unsigned keys take decimal digits fitting 32 bits, seconds keys up to 2^31-1 (the ping
    // interval up to 32767), bool keys "true" or "false"; an accepted change is kept across restarts.
    ::ocpp::types::ocpp16::ConfigurationStatus setConfiguration(const std::string& key,
                                                                const std::string& value) override;

    bool allowOfflineTxForUnknownId() const override { return flag("AllowOfflineTxForUnknownId"); }
    bool authorizationCacheEnabled() const override { return flag("AuthorizationCacheEnabled"); }
    bool authorizeRemoteTxRequests() const override { return flag("AuthorizeRemoteTxRequests"); }
    unsigned int blinkRepeat() const override { return number("BlinkRepeat"); }
    std::chrono::seconds clockAlignedDataInterval() const override { return seconds("ClockAlignedDataInterval"); }
    std::chrono::seconds connectionTimeOut() const override { return seconds("ConnectionTimeOut"); }
    std::string connectorPhaseRotation() const override { return text("ConnectorPhaseRotation"); }
    unsigned int connectorPhaseRotationMaxLength() const override { return number("ConnectorPhaseRotationMaxLength"); }
    unsigned int getConfigurationMaxKeys() const override { return number("GetConfigurationMaxKeys"); }
    std::chrono::seconds heartbeatInterval() const override { return seconds("HeartbeatInterval"); }
    unsigned int lightIntensity() const override { return number("LightIntensity"); }
    bool localAuthorizeOffline() const override { return flag("LocalAuthorizeOffline"); }
    bool localPreAuthorize() const override { return flag("LocalPreAuthorize"); }
    unsigned int maxEnergyOnInvalidId() const override { return number("MaxEnergyOnInvalidId"); }
    std::string meterValuesAlignedData() const override { return text("MeterValuesAlignedData"); }
    unsigned int meterValuesAlignedDataMaxLength() const override { return number("MeterValuesAlignedDataMaxLength"); }
    std::string meterValuesSampledData() const override { return text("MeterValuesSampledData"); }
    unsigned int meterValuesSampledDataMaxLength() const override { return number("MeterValuesSampledDataMaxLength"); }
    std::chrono::seconds meterValueSampleInterval() const override { return seconds("MeterValueSampleInterval"); }
    std::chrono::seconds minimumStatusDuration() const override { return seconds("MinimumStatusDuration"); }
    unsigned int numberOfConnectors() const override { return number("NumberOfConnectors"); }
    unsigned int resetRetries() const override { return number("ResetRetries"); }
    bool stopTransactionOnEVSideDisconnect() const override { return flag("StopTransactionOnEVSideDisconnect"); }
    bool stopTransactionOnInvalidId() const override { return flag("StopTransactionOnInvalidId"); }
    std::string stopTxnAlignedData() const override { return text("StopTxnAlignedData"); }
    unsigned int stopTxnAlignedDataMaxLength() const override { return number("StopTxnAlignedDataMaxLength"); }
    std::string stopTxnSampledData() const override { return text("StopTxnSampledData"); }
    unsigned int stopTxnSampledDataMaxLength() const override { return number("StopTxnSampledDataMaxLength"); }
    std::string supportedFeatureProfiles() const override { return text("SupportedFeatureProfiles"); }
    unsigned int supportedFeatureProfilesMaxLength() const override {
        return number("SupportedFeatureProfilesMaxLength");
    }
    unsigned int transactionMessageAttempts() const override { return number("TransactionMessageAttempts"); }
    std::chrono::seconds transactionMessageRetryInterval() const override {
        return seconds("TransactionMessageRetryInterval");
    }
    bool unlockConnectorOnEVSideDisconnect() const override { return flag("UnlockConnectorOnEVSideDisconnect"); }
    // The 32767 limit is applied when the central system sets the key; this getter returns
    // whatever number the document holds.
    std::chrono::seconds webSocketPingInterval() const override { return seconds("WebSocketPingInterval"); }

    bool localAuthListEnabled() const override { return flag("LocalAuthListEnabled"); }
    unsigned int localAuthListMaxLength() const override { return number("LocalAuthListMaxLength"); }
    unsigned int sendLocalListMaxLength() const override { return number("SendLocalListMaxLength"); }

    bool reserveConnectorZeroSupported() const override { return flag("ReserveConnectorZeroSupported"); }

    unsigned int chargeProfileMaxStackLevel() const override { return number("ChargeProfileMaxStackLevel"); }
    std::string chargingScheduleAllowedChargingRateUnit() const override {
        return text("ChargingScheduleAllowedChargingRateUnit");
    }
    unsigned int chargingScheduleMaxPeriods() const override { return number("ChargingScheduleMaxPeriods"); }
    bool connectorSwitch3to1PhaseSupported() const override { return flag("ConnectorSwitch3to1PhaseSupported"); }
    unsigned int maxChargingProfilesInstalled() const override { return number("MaxChargingProfilesInstalled"); }

    // Overload of the getter of the same name; the argument alone decides whether the interval is
    // read or written.
    void heartbeatInterval(std::chrono::seconds interval) override;

    bool additionalRootCertificateCheck() const override { return flag("AdditionalRootCertificateCheck"); }
    // The table marks this key write-only, so getConfiguration withholds its value, while this
    // getter returns it in full to callers inside the program.
    std::string authorizationKey() const override { return text("AuthorizationKey"); }
    unsigned int certificateSignedMaxChainSize() const override { return number("CertificateSignedMaxChainSize"); }
    unsigned int certificateStoreMaxLength() const override { return number("CertificateStoreMaxLength"); }
    std::string cpoName() const override { return text("CpoName"); }
    // Reads the entry in the "Ocpp" section. The INI builder also writes a "SecurityProfile" to
    // the "ChargePoint" section, and that one is not seen here.
    unsigned int securityProfile() const override { return number("SecurityProfile"); }
    std::string supportedFileTransferProtocols() const override { return text("SupportedFileTransferProtocols"); }

    bool centralContractValidationAllowed() const override { return flag("CentralContractValidationAllowed"); }
    std::chrono::seconds certSigningWaitMinimum() const override { return seconds("CertSigningWaitMinimum"); }
    unsigned int certSigningRepeatTimes() const override { return number("CertSigningRepeatTimes"); }
    bool contractValidationOffline() const override { return flag("ContractValidationOffline"); }
    bool iso15118PnCEnabled() const override { return flag("Iso15118PnCEnabled"); }

private:
    // The section is fixed, so keys kept in the "ChargePoint" section, such as ConnectionUrl,
    // cannot be read through this helper or the ones built on it.
    std::string text(const char* key) const { return m_document.get(OCPP_PARAMS, key); }
    // Exact comparison: "TRUE", "1" or an empty text count as false. setConfiguration accepts only
    // "true" and "false" for bool keys, so both sides use the same spelling.
    bool flag(const char* key) const { return text(key) == "true"; }
    // Converts through readUnsigned and so never fails: text that does not start with a number
    // gives 0, and too large a number gives the 32-bit maximum.
    unsigned int number(const char* key) const;
    // The number is unsigned, so a duration is never negative, and std::chrono::seconds is wide
    // enough for the full 32-bit range.
    std::chrono::seconds seconds(const char* key) const { return std::chrono::seconds(number(key)); }

    // Not owned. Other holders of the document may change it between two getter calls, so two
    // values read one after the other need not belong to the same state.
    LockedIniDocument& m_document;
};

// Text read as an unsigned decimal the way strtoul reads it (leading blanks skipped, digits up
// to the first other character, none: 0), held at the 32-bit maximum.
unsigned int readUnsigned(const std::string& text);

}  // namespace kesl
