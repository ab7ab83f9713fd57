/*
 * Two test classes answer the configuration interfaces of the OCPP 1.6 charge point from string
 * maps, so a test supplies each setting as text under its key name. Both work alike: a typed
 * getter names its key, get fetches the text, and a small private helper turns it into a bool, an
 * unsigned number or a duration. The getters keep nothing of their own, so each call looks its key
 * up again. The two maps are separate, and so are their units: durations in StackConfig are in
 * milliseconds, those in OcppConfig in seconds.
 */
#ifndef OCPP_TESTS_SUPPORT_OCPP16CONFIGDOUBLES_H
#define OCPP_TESTS_SUPPORT_OCPP16CONFIGDOUBLES_H

#include <map>
#include <mutex>
#include <string>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"

namespace ocpp16test {

/** @brief Stack settings held in a key map ("DatabasePath", "ConnectionUrl", ...), defaults as a station's */
class StackConfig : public ocpp::config::IChargePointConfig {
public:
    // Takes no overrides: a test changes single keys afterwards with set. A setting that its
    // reader fetches just once must be changed before that read.
    StackConfig();
    // The map compares keys as plain strings, so the key has to match the spelling used in the
    // getters below: "databasePath" and "DatabasePath" are two different keys.
    void set(const std::string& key, const std::string& value);
    // Returns the text by value, so what a caller already holds does not change when the key is
    // set again.
    std::string get(const std::string& key) const;

    // Text settings go straight through get with no conversion or check, so a path is neither
    // normalised nor tested for existence here.
    std::string databasePath() const override { return get("DatabasePath"); }
    std::string jsonSchemasPath() const override { return get("JsonSchemasPath"); }
    std::string EvCertPath() const override { return get("EvCertPath"); }
    // The method and its key are spelled differently: a test has to set "ConnectionUrl", not the
    // method's name.
    std::string connexionUrl() const override { return get("ConnectionUrl"); }
    std::string chargePointIdentifier() const override { return get("ChargePointIdentifier"); }
    // Counted in milliseconds: a number of 2000 gives two seconds. OcppConfig has a
    // ConnectionTimeOut key that differs in one capital letter and is counted in seconds, so take
    // care which object and which spelling a test uses.
    std::chrono::milliseconds connectionTimeout() const override { return ms("ConnectionTimeout"); }
    std::chrono::milliseconds retryInterval() const override { return ms("RetryInterval"); }
    std::chrono::milliseconds callRequestTimeout() const override { return ms("CallRequestTimeout"); }
    std::string tlsv12CipherList() const override { return get("Tlsv12CipherList"); }
    std::string tlsv13CipherList() const override { return get("Tlsv13CipherList"); }
    std::string tlsServerCertificateCa() const override { return get("TlsServerCertificateCa"); }
    std::string tlsClientCertificate() const override { return get("TlsClientCertificate"); }
    std::string tlsClientCertificatePrivateKey() const override { return get("TlsClientCertificatePrivateKey"); }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override {
        return get("TlsClientCertificatePrivateKeyPassphrase");
    }
    // This and the next three switches are on only when their text is exactly "true". Each has its
    // own key, so turning one on does not turn on the others.
    bool tlsAllowSelfSignedCertificates() const override { return flag("TlsAllowSelfSignedCertificates"); }
    bool tlsAllowExpiredCertificates() const override { return flag("TlsAllowExpiredCertificates"); }
    bool tlsAcceptNonTrustedCertificates() const override { return flag("TlsAcceptNonTrustedCertificates"); }
    bool tlsSkipServerNameCheck() const override { return flag("TlsSkipServerNameCheck"); }
    std::string chargeBoxSerialNumber() const override { return get("ChargeBoxSerialNumber"); }
    std::string chargePointModel() const override { return get("ChargePointModel"); }
    std::string chargePointSerialNumber() const override { return get("ChargePointSerialNumber"); }
    std::string chargePointVendor() const override { return get("ChargePointVendor"); }
    std::string firmwareVersion() const override { return get("FirmwareVersion"); }
    std::string iccid() const override { return get("Iccid"); }
    std::string imsi() const override { return get("Imsi"); }
    std::string meterSerialNumber() const override { return get("MeterSerialNumber"); }
    std::string meterType() const override { return get("MeterType"); }
    // None of the private helpers yields a float, so this getter needs a conversion of its own
    // instead of an inline one-liner.
    float operatingVoltage() const override;
    // The result is unsigned, so a negative count has no representation for the caller.
    unsigned int authentCacheMaxEntriesCount() const override { return number("AuthentCacheMaxEntriesCount"); }
    unsigned int logMaxEntriesCount() const override { return number("LogMaxEntriesCount"); }
    // Read from its own key, independently of SecurityEventNotificationEnabled: a test that needs
    // both features has to see to both keys.
    bool internalCertificateManagementEnabled() const override {
        return flag("InternalCertificateManagementEnabled");
    }
    bool securityEventNotificationEnabled() const override { return flag("SecurityEventNotificationEnabled"); }
    unsigned int securityLogMaxEntriesCount() const override { return number("SecurityLogMaxEntriesCount"); }
    std::string clientCertificateRequestHashType() const override { return get("ClientCertificateRequestHashType"); }
    std::string clientCertificateRequestKeyType() const override { return get("ClientCertificateRequestKeyType"); }
    // The RSA length and the elliptic curve below are both readable whatever the key type says;
    // nothing here ties them to ClientCertificateRequestKeyType, so a test keeps the three
    // consistent itself.
    unsigned int clientCertificateRequestRsaKeyLength() const override {
        return number("ClientCertificateRequestRsaKeyLength");
    }
    std::string clientCertificateRequestEcCurve() const override { return get("ClientCertificateRequestEcCurve"); }
    // Each subject field is a separate key and comes back alone; joining them into one subject
    // name is left to the caller.
    std::string clientCertificateRequestSubjectCountry() const override {
        return get("ClientCertificateRequestSubjectCountry");
    }
    std::string clientCertificateRequestSubjectState() const override {
        return get("ClientCertificateRequestSubjectState");
    }
    std::string clientCertificateRequestSubjectLocation() const override {
        return get("ClientCertificateRequestSubjectLocation");
    }
    std::string clientCertificateRequestSubjectOrganizationUnit() const override {
        return get("ClientCertificateRequestSubjectOrganizationUnit");
    }
    std::string clientCertificateRequestSubjectEmail() const override {
        return get("ClientCertificateRequestSubjectEmail");
    }

private:
    // Exact, case-sensitive match: "true" gives true, while "True", "1" and an empty text all give
    // false. A misspelled value therefore reads as a switched-off setting and raises no error.
    bool flag(const std::string& key) const { return get(key) == "true"; }
    // Shared by the count getters and by ms, so a change in how text is parsed here reaches the
    // timeouts too.
    unsigned int number(const std::string& key) const;
    // Attaches the unit without scaling: a number of 500 becomes 500 ms. Values for these keys
    // must already be in milliseconds.
    std::chrono::milliseconds ms(const std::string& key) const { return std::chrono::milliseconds(number(key)); }

    // Mutable so that const members such as get can lock it. A std::mutex cannot be copied, which
    // makes the whole object non-copyable: share it by reference or pointer.
    mutable std::mutex m_mutex;
    // Values stay as text whatever their type; conversion happens on reading, so one set method
    // serves strings, switches and numbers alike.
    std::map<std::string, std::string> m_values;
};

/** @brief The OCPP 1.6 keys in a map, with the access and reboot rules of a station's key table */
class OcppConfig : public ocpp::config::IOcppConfig {
public:
    // Fills in no test-specific values: a test adjusts keys afterwards with set, which also
    // reaches keys whose access would stop setConfiguration.
    OcppConfig();
    /** @brief Sets a value directly, whatever the key's access */
    void set(const std::string& key, const std::string& value);
    // Gives only the text of an entry; its flags are not part of the result. As a copy, the text
    // stays as it was after later changes.
    std::string get(const std::string& key) const;

    // Results come back through the two output vectors: entries for known keys in one, names that
    // were not found in the other. The requested names are CiStringType<50>, the OCPP string type
    // of at most 50 characters that ignores case, whereas the map's own key order is
    // case-sensitive.
    void getConfiguration(const std::vector<ocpp::types::CiStringType<50>>& key,
                          std::vector<ocpp::types::ocpp16::KeyValue>& configurationKey,
                          std::vector<ocpp::types::CiStringType<50>>& unknownKey) override;
    // The path that respects the key's access rules, unlike set. The outcome is in the returned
    // status, so a test that uses this to prepare a value should check the status before relying
    // on it.
    ocpp::types::ocpp16::ConfigurationStatus setConfiguration(const std::string& key,
                                                              const std::string& value) override;

    // The switches in this class follow the same strict rule as in StackConfig: any text other
    // than "true" means off.
    bool allowOfflineTxForUnknownId() const override { return flag("AllowOfflineTxForUnknownId"); }
    bool authorizationCacheEnabled() const override { return flag("AuthorizationCacheEnabled"); }
    bool authorizeRemoteTxRequests() const override { return flag("AuthorizeRemoteTxRequests"); }
    unsigned int blinkRepeat() const override { return number("BlinkRepeat"); }
    // Whole seconds: a number of 900 gives 15 minutes. Fractions of a second cannot be expressed
    // through these interval getters.
    std::chrono::seconds clockAlignedDataInterval() const override { return secs("ClockAlignedDataInterval"); }
    // Seconds, and spelled with a capital O in "TimeOut"; the similar key in StackConfig is
    // another setting in another map.
    std::chrono::seconds connectionTimeOut() const override { return secs("ConnectionTimeOut"); }
    std::string connectorPhaseRotation() const override { return get("ConnectorPhaseRotation"); }
    // Read from a key of its own, not worked out from the text of ConnectorPhaseRotation. The same
    // holds for the other MaxLength getters, so a test that changes a list may have to adjust its
    // limit as well.
    unsigned int connectorPhaseRotationMaxLength() const override { return number("ConnectorPhaseRotationMaxLength"); }
    // Only reports the limit; a caller that wants to honour it has to compare its own number of
    // keys with it.
    unsigned int getConfigurationMaxKeys() const override { return number("GetConfigurationMaxKeys"); }
    // Shares its name with the overload further down that takes an interval; the argument decides
    // which one is called.
    std::chrono::seconds heartbeatInterval() const override { return secs("HeartbeatInterval"); }
    unsigned int lightIntensity() const override { return number("LightIntensity"); }
    bool localAuthorizeOffline() const override { return flag("LocalAuthorizeOffline"); }
    bool localPreAuthorize() const override { return flag("LocalPreAuthorize"); }
    unsigned int maxEnergyOnInvalidId() const override { return number("MaxEnergyOnInvalidId"); }
    // The measurand lists are handed over as one unsplit string, so the caller does the parsing
    // and meets any stray space or unknown name in it.
    std::string meterValuesAlignedData() const override { return get("MeterValuesAlignedData"); }
    unsigned int meterValuesAlignedDataMaxLength() const override { return number("MeterValuesAlignedDataMaxLength"); }
    std::string meterValuesSampledData() const override { return get("MeterValuesSampledData"); }
    unsigned int meterValuesSampledDataMaxLength() const override { return number("MeterValuesSampledDataMaxLength"); }
    std::chrono::seconds meterValueSampleInterval() const override { return secs("MeterValueSampleInterval"); }
    std::chrono::seconds minimumStatusDuration() const override { return secs("MinimumStatusDuration"); }
    // Just a configured number: it is not tied to the connector numbers that a test passes to
    // other objects.
    unsigned int numberOfConnectors() const override { return number("NumberOfConnectors"); }
    unsigned int resetRetries() const override { return number("ResetRetries"); }
    bool stopTransactionOnEVSideDisconnect() const override { return flag("StopTransactionOnEVSideDisconnect"); }
    bool stopTransactionOnInvalidId() const override { return flag("StopTransactionOnInvalidId"); }
    std::string stopTxnAlignedData() const override { return get("StopTxnAlignedData"); }
    unsigned int stopTxnAlignedDataMaxLength() const override { return number("StopTxnAlignedDataMaxLength"); }
    std::string stopTxnSampledData() const override { return get("StopTxnSampledData"); }
    unsigned int stopTxnSampledDataMaxLength() const override { return number("StopTxnSampledDataMaxLength"); }
    std::string supportedFeatureProfiles() const override { return get("SupportedFeatureProfiles"); }
    unsigned int supportedFeatureProfilesMaxLength() const override {
        return number("SupportedFeatureProfilesMaxLength");
    }
    unsigned int transactionMessageAttempts() const override { return number("TransactionMessageAttempts"); }
    std::chrono::seconds transactionMessageRetryInterval() const override {
        return secs("TransactionMessageRetryInterval");
    }
    bool unlockConnectorOnEVSideDisconnect() const override { return flag("UnlockConnectorOnEVSideDisconnect"); }
    std::chrono::seconds webSocketPingInterval() const override { return secs("WebSocketPingInterval"); }
    bool localAuthListEnabled() const override { return flag("LocalAuthListEnabled"); }
    unsigned int localAuthListMaxLength() const override { return number("LocalAuthListMaxLength"); }
    unsigned int sendLocalListMaxLength() const override { return number("SendLocalListMaxLength"); }
    bool reserveConnectorZeroSupported() const override { return flag("ReserveConnectorZeroSupported"); }
    // The smart charging limits from here to MaxChargingProfilesInstalled are independent keys,
    // and no getter checks one against another.
    unsigned int chargeProfileMaxStackLevel() const override { return number("ChargeProfileMaxStackLevel"); }
    std::string chargingScheduleAllowedChargingRateUnit() const override {
        return get("ChargingScheduleAllowedChargingRateUnit");
    }
    unsigned int chargingScheduleMaxPeriods() const override { return number("ChargingScheduleMaxPeriods"); }
    bool connectorSwitch3to1PhaseSupported() const override { return flag("ConnectorSwitch3to1PhaseSupported"); }
    unsigned int maxChargingProfilesInstalled() const override { return number("MaxChargingProfilesInstalled"); }
    // Takes whole seconds. std::chrono converts a coarser unit by itself, so one minute arrives as
    // 60 s, but milliseconds need an explicit duration_cast: 90000 ms must be cast to 90 s.
    void heartbeatInterval(std::chrono::seconds interval) override;
    bool additionalRootCertificateCheck() const override { return flag("AdditionalRootCertificateCheck"); }
    std::string authorizationKey() const override { return get("AuthorizationKey"); }
    unsigned int certificateSignedMaxChainSize() const override { return number("CertificateSignedMaxChainSize"); }
    unsigned int certificateStoreMaxLength() const override { return number("CertificateStoreMaxLength"); }
    std::string cpoName() const override { return get("CpoName"); }
    // Returned as a plain number without a range check, so a test can also present a profile
    // number that the reader does not support.
    unsigned int securityProfile() const override { return number("SecurityProfile"); }
    std::string supportedFileTransferProtocols() const override { return get("SupportedFileTransferProtocols"); }
    bool centralContractValidationAllowed() const override { return flag("CentralContractValidationAllowed"); }
    // A duration in seconds, whereas the repeat setting next to it is a bare count; the two must
    // not be swapped when values are set.
    std::chrono::seconds certSigningWaitMinimum() const override { return secs("CertSigningWaitMinimum"); }
    unsigned int certSigningRepeatTimes() const override { return number("CertSigningRepeatTimes"); }
    bool contractValidationOffline() const override { return flag("ContractValidationOffline"); }
    bool iso15118PnCEnabled() const override { return flag("Iso15118PnCEnabled"); }

private:
    // Keeps a key's text and its flags in one map element, so neither can exist for a key without
    // the other.
    struct Entry {
        std::string value;
        unsigned int flags;
    };
    // Compares the text as it stands, with no trimming: "true " with a trailing blank is false.
    bool flag(const std::string& key) const { return get(key) == "true"; }
    // Also feeds secs, so a change in parsing affects counts and intervals together.
    unsigned int number(const std::string& key) const;
    // Attaches the unit only: a number of 30 becomes 30 s, with no conversion from milliseconds.
    std::chrono::seconds secs(const std::string& key) const { return std::chrono::seconds(number(key)); }

    // Mutable for the const readers, and, as in StackConfig, the reason why the object cannot be
    // copied.
    mutable std::mutex m_mutex;
    // A std::map keeps its keys sorted, so walking it gives them in string order and not in the
    // order of insertion.
    std::map<std::string, Entry> m_keys;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_SUPPORT_OCPP16CONFIGDOUBLES_H
