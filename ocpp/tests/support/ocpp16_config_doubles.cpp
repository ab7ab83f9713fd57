/*
 * Keeps two in-memory configurations for OCPP 1.6 tests, one for the stack's own settings and one
 * for the standard's configuration keys. Both start from defaults, hold every value as text and
 * convert it to a number only when it is read, with a mutex around each access to the map. The
 * second also gives each key access flags. Tests write through set(), which ignores those flags,
 * whereas getConfiguration() and setConfiguration() apply them and answer with the protocol's
 * types and statuses.
 */
#include "ocpp16_config_doubles.h"

#include <cstdlib>

namespace ocpp16test {

namespace {
// Access flags are single bits so that they can be combined: kRW is 1 | 2 = 3, and a key that also
// needs a reboot has 3 | 4 = 7. kRead alone makes a key read-only; kWrite alone lets it be changed
// but keeps its value out of getConfiguration().
constexpr unsigned int kRead = 1;
constexpr unsigned int kWrite = 2;
constexpr unsigned int kReboot = 4;
constexpr unsigned int kRW = kRead | kWrite;

// Never fails: parsing stops at the first character that is not a digit, so "12x" gives 12, while
// "" and "true" give 0. A minus sign is accepted and wraps, so "-1" becomes 4294967295 with a
// 32-bit unsigned int.
unsigned int toNumber(const std::string& text) {
    return static_cast<unsigned int>(std::strtoul(text.c_str(), nullptr, 10));
}
}  // namespace

// Every new object starts from these same defaults, so a test only has to set() the entries it
// cares about. Numbers and booleans are written as text because the map holds nothing else.
StackConfig::StackConfig()
    : m_values{{"DatabasePath", "./ocpp16.db"},
               {"JsonSchemasPath", "./schemas/ocpp16/"},
               {"ConnectionUrl", "ws://127.0.0.1:8080/ocpp"},
               {"ChargePointIdentifier", "station"},
               {"ConnectionTimeout", "2000"},
               {"RetryInterval", "1000"},
               {"CallRequestTimeout", "2000"},
               {"Tlsv12CipherList", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
               {"Tlsv13CipherList", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
               {"ChargeBoxSerialNumber", "SN-0001"},
               {"ChargePointModel", "Model"},
               {"ChargePointSerialNumber", "SN-0001"},
               {"ChargePointVendor", "Vendor"},
               {"FirmwareVersion", "1.0"},
               {"OperatingVoltage", "230"},
               {"AuthentCacheMaxEntriesCount", "1000"},
               {"LogMaxEntriesCount", "2000"},
               {"InternalCertificateManagementEnabled", "true"},
               {"SecurityEventNotificationEnabled", "true"},
               {"SecurityLogMaxEntriesCount", "1000"},
               {"ClientCertificateRequestHashType", "sha256"},
               {"ClientCertificateRequestKeyType", "ec"},
               {"ClientCertificateRequestRsaKeyLength", "4096"},
               {"ClientCertificateRequestEcCurve", "prime256v1"},
               {"ClientCertificateRequestSubjectOrganizationUnit", "Examples"}} {}

// Adds the key when it is missing and overwrites it otherwise; a misspelt key is therefore stored
// without any error.
void StackConfig::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[key] = value;
}

// Returns a copy made under the lock, so the result stays valid when another thread calls set()
// later. An unknown key gives an empty string, the same as a key with an empty value.
std::string StackConfig::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

// Takes no lock of its own because get() does; std::mutex is not recursive, so locking here as
// well would deadlock. A missing key reads as 0.
unsigned int StackConfig::number(const std::string& key) const { return toNumber(get(key)); }

// Parsed as a decimal number rather than through toNumber(), so a fraction such as "230.5" is
// kept.
float StackConfig::operatingVoltage() const { return static_cast<float>(std::strtod(get("OperatingVoltage").c_str(), nullptr)); }

// Each entry pairs a value with its flags. AuthorizationKey is the one write-only key, and
// WebSocketPingInterval the one whose change asks for a reboot, which gives tests a key for each
// outcome of setConfiguration().
OcppConfig::OcppConfig()
    : m_keys{{"AdditionalRootCertificateCheck", {"false", kRead}},
             {"AllowOfflineTxForUnknownId", {"false", kRW}},
             {"AuthorizationCacheEnabled", {"false", kRW}},
             {"AuthorizationKey", {"", kWrite}},
             {"AuthorizeRemoteTxRequests", {"false", kRW}},
             {"BlinkRepeat", {"10", kRW}},
             {"CentralContractValidationAllowed", {"true", kRW}},
             {"CertSigningRepeatTimes", {"1", kRW}},
             {"CertSigningWaitMinimum", {"2", kRW}},
             {"CertificateSignedMaxChainSize", {"10000", kRead}},
             {"CertificateStoreMaxLength", {"50", kRead}},
             {"ChargeProfileMaxStackLevel", {"10", kRead}},
             {"ChargingScheduleAllowedChargingRateUnit", {"Current,Power", kRead}},
             {"ChargingScheduleMaxPeriods", {"2", kRead}},
             {"ClockAlignedDataInterval", {"100", kRW}},
             {"ConnectionTimeOut", {"3600", kRW}},
             {"ConnectorPhaseRotation", {"1.RST,2.RST,3.RST", kRW}},
             {"ConnectorPhaseRotationMaxLength", {"3", kRead}},
             {"ConnectorSwitch3to1PhaseSupported", {"false", kRead}},
             {"ContractValidationOffline", {"true", kRW}},
             {"CpoName", {"VIDUvera", kRW}},
             {"GetConfigurationMaxKeys", {"150", kRead}},
             {"HeartbeatInterval", {"300", kRW}},
             {"Iso15118PnCEnabled", {"true", kRW}},
             {"LightIntensity", {"50", kRW}},
             {"LocalAuthListEnabled", {"false", kRW}},
             {"LocalAuthListMaxLength", {"5000", kRead}},
             {"LocalAuthorizeOffline", {"false", kRW}},
             {"LocalPreAuthorize", {"false", kRW}},
             {"MaxChargingProfilesInstalled", {"20", kRead}},
             {"MaxEnergyOnInvalidId", {"0", kRW}},
             {"MeterValueSampleInterval", {"5", kRW}},
             {"MeterValuesAlignedData", {"Energy.Active.Import.Register", kRW}},
             {"MeterValuesAlignedDataMaxLength", {"10", kRead}},
             {"MeterValuesSampledData", {"Energy.Active.Import.Register", kRW}},
             {"MeterValuesSampledDataMaxLength", {"10", kRead}},
             {"MinimumStatusDuration", {"2", kRW}},
             {"NumberOfConnectors", {"2", kRead}},
             {"ReserveConnectorZeroSupported", {"true", kRead}},
             {"ResetRetries", {"0", kRW}},
             {"SecurityProfile", {"0", kRW}},
             {"SendLocalListMaxLength", {"100", kRead}},
             {"StopTransactionOnEVSideDisconnect", {"true", kRW}},
             {"StopTransactionOnInvalidId", {"true", kRW}},
             {"StopTxnAlignedData", {"", kRW}},
             {"StopTxnAlignedDataMaxLength", {"10", kRead}},
             {"StopTxnSampledData", {"", kRW}},
             {"StopTxnSampledDataMaxLength", {"10", kRead}},
             {"SupportedFeatureProfiles", {"Core,FirmwareManagement,LocalAuthListManagement,Reservation,"
                                           "SmartCharging,RemoteTrigger", kRead}},
             {"SupportedFeatureProfilesMaxLength", {"6", kRead}},
             {"SupportedFileTransferProtocols", {"FTP,FTPS,HTTP,HTTPS", kRead}},
             {"TransactionMessageAttempts", {"3", kRW}},
             {"TransactionMessageRetryInterval", {"5", kRW}},
             {"UnlockConnectorOnEVSideDisconnect", {"true", kRW}},
             {"WebSocketPingInterval", {"10", kRW | kReboot}}} {}

// The test's way in, past the access flags: setting NumberOfConnectors to "4" works although the
// key is read-only.
void OcppConfig::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(key);
    if (it == m_keys.end()) {
        // A key that was not in the table becomes readable and writable, so it also shows up in
        // getConfiguration().
        m_keys[key] = Entry{value, kRW};
    } else {
        // Only the value changes. The flags stay, so a read-only key is still refused by
        // setConfiguration() afterwards.
        it->second.value = value;
    }
}

// Ignores the flags too: the value of a write-only key can be read here, though getConfiguration()
// withholds it.
std::string OcppConfig::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(key);
    return it == m_keys.end() ? std::string() : it->second.value;
}

unsigned int OcppConfig::number(const std::string& key) const { return toNumber(get(key)); }

// Appends to both output vectors without clearing them, so entries already there stay. A key
// requested twice is reported twice.
void OcppConfig::getConfiguration(const std::vector<ocpp::types::CiStringType<50>>& key,
                                  std::vector<ocpp::types::ocpp16::KeyValue>& configurationKey,
                                  std::vector<ocpp::types::CiStringType<50>>& unknownKey) {
    // Held for the whole call so that the answer is one consistent snapshot. The lambda below must
    // not call get() or set(), which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto add = [&](const std::string& name, const Entry& entry) {
        ocpp::types::ocpp16::KeyValue kv;
        kv.key.assign(name);
        kv.readonly = (entry.flags & kWrite) == 0;
        // A write-only key is still listed, as not read-only, but its value stays unset so that
        // the secret is not disclosed.
        if (entry.flags & kRead) {
            kv.value.setValue().assign(entry.value);
        }
        configurationKey.push_back(kv);
    };
    // An empty request means every key; unknownKey is then left untouched.
    if (key.empty()) {
        for (const auto& item : m_keys) {
            add(item.first, item.second);
        }
        return;
    }
    for (const auto& requested : key) {
        auto it = m_keys.find(requested.str());
        if (it == m_keys.end()) {
            unknownKey.push_back(requested);
        } else {
            add(it->first, it->second);
        }
    }
}

// The checks run in a fixed order: unknown key, read-only key, unacceptable value. Nothing is
// stored until all have passed, so a refused call leaves the old value in place.
ocpp::types::ocpp16::ConfigurationStatus OcppConfig::setConfiguration(const std::string& key,
                                                                      const std::string& value) {
    using ocpp::types::ocpp16::ConfigurationStatus;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(key);
    if (it == m_keys.end()) {
        return ConfigurationStatus::NotSupported;
    }
    if ((it->second.flags & kWrite) == 0) {
        return ConfigurationStatus::Rejected;
    }
    // Refuses negative intervals, since toNumber() would turn "-5" into 4294967291 instead of
    // failing. The test goes by the key's name, so it covers HeartbeatInterval and
    // WebSocketPingInterval but not ConnectionTimeOut.
    if (key.find("Interval") != std::string::npos && value.find('-') != std::string::npos) {
        return ConfigurationStatus::Rejected;
    }
    it->second.value = value;
    // The new value is already visible to get() even when the answer is RebootRequired.
    // WebSocketPingInterval has flags 7, and 7 & 4 is not zero, so it asks for a reboot;
    // HeartbeatInterval has 3, and 3 & 4 is 0, so it is Accepted.
    return (it->second.flags & kReboot) ? ConfigurationStatus::RebootRequired : ConfigurationStatus::Accepted;
}

// Stores whole seconds as decimal text, so 300 s becomes "300" and number() reads it back. Locking
// is left to set(), and the checks of setConfiguration() do not apply.
void OcppConfig::heartbeatInterval(std::chrono::seconds interval) {
    set("HeartbeatInterval", std::to_string(static_cast<unsigned int>(interval.count())));
}

}  // namespace ocpp16test
