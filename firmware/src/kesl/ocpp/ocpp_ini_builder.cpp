/*
 * Turns the JSON settings of the OCPP service into a complete INI document with one section for
 * the stack and one for the OCPP configuration keys that OcppConfig reads. Small helpers read
 * single JSON members and replace missing or unusable ones with a default, so bad settings do not
 * stop the build. The station's identity is collected from the device and charge point managers,
 * or handed in by the caller, and is merged with the settings and many fixed values. Only a few
 * entries depend on whether OCPP 1.6 or 2.0.1 is wanted: the paths, the stack's security profile
 * and the password.
 */
#include "kesl/ocpp/ocpp_ini_builder.h"

#include <cctype>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/ocpp/locked_ini_document.h"
#include "log/logging.h"
#include "zyl/development.h"

namespace kesl {

namespace {

// Taken without a log message when the interval is missing, not a number or out of range.
constexpr int64_t kDefaultHeartbeat = 300;
// Used for both the clock-aligned and the sampled meter values, so a change here affects the two
// lists alike.
constexpr const char* kMeasurands = "Current.Import,Energy.Active.Import.Register,Power.Active.Import";

// Returns an empty string for a missing member, a wrong type and an empty text alike; callers that
// must tell these apart ask hasText first.
std::string text(const nlohmann::json& ocpp, const char* member) {
    const auto it = ocpp.find(member);
    return (it != ocpp.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// True for an empty string too. With "server_url": "" the builder writes an empty ConnectionUrl,
// while a missing member leaves the key out.
bool hasText(const nlohmann::json& ocpp, const char* member) {
    const auto it = ocpp.find(member);
    return it != ocpp.end() && it->is_string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool flag(const nlohmann::json& ocpp, const char* member) {
    const auto it = ocpp.find(member);
    return it != ocpp.end() && it->is_boolean() && it->get<bool>();
}

// Positive whole seconds that fit a signed 32-bit value, else the default.
int64_t heartbeatSeconds(const nlohmann::json& ocpp) {
    const auto it = ocpp.find("heartbeat_interval");
    if (it == ocpp.end() || !it->is_number()) return kDefaultHeartbeat;
    double value = 0;
    // The JSON library reports unsigned numbers as integers too, so this test has to come first;
    // the range is checked before the value is cast to a signed type.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return (v >= 1 && v <= INT32_MAX) ? static_cast<int64_t>(v) : kDefaultHeartbeat;
    }
    // Parsed text reaches this branch only with negative numbers, which take the default. JSON
    // built in code from a signed int can also bring a valid interval here.
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return (v >= 1 && v <= INT32_MAX) ? v : kDefaultHeartbeat;
    }
    // Fractions are cut before the range check: 60.9 gives 60, while 0.9 becomes 0 and takes the
    // default of 300.
    value = std::trunc(it->get<double>());
    // NaN would pass both comparisons, since each is false for it, and converting it or an
    // out-of-range double to an integer is undefined; hence the finite check and the bounds before
    // the cast.
    if (!std::isfinite(value) || value < 1 || value > INT32_MAX) return kDefaultHeartbeat;
    return static_cast<int64_t>(value);
}

// 16 to 40 hexadecimal digits, an even number: the rule a central system's key must pass too.
bool validAuthorizationKey(const std::string& key) {
    // Two hexadecimal digits make one byte, so this allows 8 to 20 bytes. An odd length such as 17
    // would leave half a byte.
    if (key.size() < 16 || key.size() > 40 || (key.size() % 2) != 0) return false;
    for (char c : key) {
        // isxdigit is undefined for negative values, which a plain char above 127 can have; the
        // cast prevents that.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string authorizationKey(const nlohmann::json& ocpp) {
    // A missing key is normal and stays silent. A member that is not a string comes back from
    // text() as empty, fails the length check and is warned about. The warning leaves out the
    // value, as it may be a mistyped secret.
    if (ocpp.find("authorization_key") == ocpp.end()) return std::string();
    const std::string key = text(ocpp, "authorization_key");
    if (!validAuthorizationKey(key)) {
        LOG_WARN("OCPP: \"authorization_key\" is not 16 to 40 hexadecimal digits, no authorization key set");
        return std::string();
    }
    return key;
}

// "security_profile" of the 2.0.1 settings: 0 to 3. Anything else is named and written as 4, so
// the service refuses to connect instead of falling back to a weaker profile.
std::string securityProfile(const nlohmann::json& ocpp) {
    const auto it = ocpp.find("security_profile");
    if (it == ocpp.end()) return "0";
    // A number written as 2.0 is a floating-point value in JSON and does not pass. An unsigned
    // number too large for int64_t turns negative in the conversion and is caught by the lower
    // bound.
    if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 3) {
        return std::to_string(it->get<int64_t>());
    }
    LOG_WARN("OCPP: \"security_profile\" is not 0 to 3");
    return "4";
}

// A whole number of the settings in [low, high], else the default, as INI text.
std::string setting(const nlohmann::json& ocpp, const char* member, uint32_t fallback, uint32_t low, uint32_t high) {
    const auto it = ocpp.find(member);
    uint32_t value = 0;
    if (it == ocpp.end()) return std::to_string(fallback);
    // The bounds are inclusive and only tested once readNumber has succeeded. An out-of-range
    // value is replaced, not clamped: 11 attempts with a limit of 10 gives the default 3, not 10.
    if (!config::readNumber(*it, value, config::Fraction::Refuse) || value < low || value > high) {
        LOG_WARN("OCPP: \"{}\" is not a whole number from {} to {}, {} taken", member, low, high, fallback);
        return std::to_string(fallback);
    }
    return std::to_string(value);
}

}  // namespace

// Reads the live managers, so it should run once device data and charge points are loaded. With no
// charge points yet the count is 0, which the builder turns into one connector.
OcppStationIdentity currentStationIdentity() {
    OcppStationIdentity identity;
    const DeviceGet device = DeviceManager::instance().deviceGet();
    identity.vendor = device.config.operator_name.value().c_str();
    identity.model = device::deviceModelToString(device.info.model.value()).c_str();
    identity.serialNumber = device.info.serial_number.value().c_str();
    const zyl::Version& version = device.info.fw_version.value();
    identity.firmwareVersion = std::to_string(version.major()) + "." + std::to_string(version.minor()) + "." +
                               std::to_string(version.revision());
    identity.chargePoints = static_cast<unsigned int>(cp::GeneralCPManager::instance().getIds().size());
    return identity;
}

::ocpp::helpers::IniFile buildIniFromJson(const nlohmann::json& ocpp, bool ocpp16) {
    // The identity is read anew on each call. Callers without running device managers use the
    // overload that takes the identity as an argument.
    return buildIniFromJson(ocpp, ocpp16, currentStationIdentity());
}

::ocpp::helpers::IniFile buildIniFromJson(const nlohmann::json& json, bool ocpp16,
                                          const OcppStationIdentity& identity) {
    // Settings that are not a JSON object, null included, are treated as empty, so the result
    // consists of defaults. The object is static so that the reference below can bind to it
    // without copying the settings.
    static const nlohmann::json kNone = nlohmann::json::object();
    const nlohmann::json& ocpp = json.is_object() ? json : kNone;
    ::ocpp::helpers::IniFile ini;
    // cp writes to the stack's section and oc to the section OcppConfig reads. Some names occur in
    // both, so the choice of helper matters as much as the key.
    auto cp = [&ini](const char* key, const std::string& value) { ini.set(STACK_PARAMS, key, value); };
    auto oc = [&ini](const char* key, const std::string& value) { ini.set(OCPP_PARAMS, key, value); };

    if (hasText(ocpp, "server_url")) cp("ConnectionUrl", text(ocpp, "server_url"));
    if (hasText(ocpp, "station_id")) cp("ChargePointIdentifier", text(ocpp, "station_id"));
    cp("ChargePointVendor", identity.vendor);
    cp("ChargePointModel", identity.model);
    cp("ChargePointSerialNumber", identity.serialNumber);
    cp("ChargeBoxSerialNumber", identity.serialNumber);
    cp("FirmwareVersion", identity.firmwareVersion);
    for (const char* member : {"ca_cert", "client_cert", "client_key"}) {
        const std::string path = text(ocpp, member);
        // A missing, non-string or empty path leaves the key out of the INI altogether.
        if (path.empty()) continue;
        // The std::string makes this compare characters; comparing the two const char pointers
        // would compare addresses.
        cp(member == std::string("ca_cert")       ? "TlsServerCertificateCa"
           : member == std::string("client_cert") ? "TlsClientCertificate"
                                                  : "TlsClientCertificatePrivateKey",
           path);
    }
    bool skipVerify = flag(ocpp, "insecure_skip_verify");
    // The setting needs development mode as well. Otherwise it is reported and dropped, and the
    // connection is still set up with verification.
    if (skipVerify && !zyl::developmentMode()) {
        LOG_ERROR("OCPP: \"insecure_skip_verify\" only takes effect in development mode; the server is verified");
        skipVerify = false;
    }
    // One switch drives the four TLS entries below, so they are relaxed together or not at all.
    const std::string insecure = skipVerify ? "true" : "false";
    cp("TlsAllowSelfSignedCertificates", insecure);
    cp("TlsAllowExpiredCertificates", insecure);
    cp("TlsAcceptNonTrustedCertificates", insecure);
    cp("TlsSkipServerNameCheck", insecure);
    cp("Tlsv12CipherList",
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:PSK-AES256-GCM-SHA384:"
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256");
    cp("Tlsv13CipherList", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    // Not the same as ConnectionTimeOut in the other section, which differs only in one capital
    // letter and is read as seconds.
    cp("ConnectionTimeout", "2000");
    cp("RetryInterval", "1000");
    // The exchange with the central system (the central system may change the last two)
    cp("CallRequestTimeout", setting(ocpp, "call_request_timeout_ms", 2000, 100, 60000));
    // Both paths are relative, so they depend on the working directory of the process. Each
    // protocol version has its own database file.
    cp("DatabasePath", ocpp16 ? "./ocpp/ocpp16.db" : "./ocpp/ocpp201.db");
    cp("JsonSchemasPath", ocpp16 ? "./schemas/ocpp16/" : "./schemas/ocpp20/");
    cp("OperatingVoltage", "230");
    cp("AuthentCacheMaxEntriesCount", "1000");
    cp("LogMaxEntriesCount", "2000");
    cp("SecurityLogMaxEntriesCount", "1000");
    cp("InternalCertificateManagementEnabled", "true");
    cp("SecurityEventNotificationEnabled", "true");
    // For 1.6 the "security_profile" member is not looked at, so an invalid one causes neither a
    // warning nor the value 4.
    cp("SecurityProfile", ocpp16 ? "0" : securityProfile(ocpp));
    cp("ClientCertificateRequestHashType", "sha256");
    cp("ClientCertificateRequestKeyType", "ec");
    cp("ClientCertificateRequestEcCurve", "prime256v1");
    cp("ClientCertificateRequestRsaKeyLength", "4096");
    cp("ClientCertificateRequestSubjectCountry", "DE");
    cp("ClientCertificateRequestSubjectState", "Bavaria");
    cp("ClientCertificateRequestSubjectLocation", "Munich");
    cp("ClientCertificateRequestSubjectOrganizationUnit", "Examples");
    cp("ClientCertificateRequestSubjectEmail", "ocpp@kesl.example");
    if (!ocpp16) {
        // Read by the 2.0.1 settings; never logged
        const std::string password = text(ocpp, "basic_auth_password");
        if (!password.empty()) cp("BasicAuthPassword", password);
    }

    // At least one connector is reported, even when no charge point is known yet.
    const unsigned int connectors = identity.chargePoints == 0 ? 1 : identity.chargePoints;

    // The values from here on are text that OcppConfig converts on reading. Key names must match
    // the strings in its getters exactly, as nothing checks them at compile time.
    oc("HeartbeatInterval", std::to_string(heartbeatSeconds(ocpp)));
    oc("NumberOfConnectors", std::to_string(connectors));
    oc("AuthorizeRemoteTxRequests", "false");
    oc("ClockAlignedDataInterval", "100");
    oc("ConnectionTimeOut", "3600");
    oc("ConnectorPhaseRotation", "1.RST,2.RST,3.RST");
    oc("ConnectorPhaseRotationMaxLength", "3");
    oc("GetConfigurationMaxKeys", "150");
    oc("LocalPreAuthorize", "false");
    oc("LocalAuthorizeOffline", "false");
    oc("MeterValuesAlignedData", kMeasurands);
    oc("MeterValuesAlignedDataMaxLength", "10");
    oc("MeterValuesSampledData", kMeasurands);
    oc("MeterValuesSampledDataMaxLength", "10");
    oc("MeterValueSampleInterval", "5");
    oc("MinimumStatusDuration", "2");
    oc("ResetRetries", "0");
    oc("StopTransactionOnEVSideDisconnect", "true");
    oc("StopTransactionOnInvalidId", "true");
    oc("StopTxnAlignedData", "");
    oc("StopTxnAlignedDataMaxLength", "10");
    oc("StopTxnSampledData", "");
    oc("StopTxnSampledDataMaxLength", "10");
    // Six profiles are listed, matching the maximum in the next entry; adding one means raising
    // that number too.
    oc("SupportedFeatureProfiles", "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger");
    oc("SupportedFeatureProfilesMaxLength", "6");
    // These bounds apply to the JSON settings only. A later change by the central system is
    // checked by setConfiguration, which has its own, wider limits for both keys.
    oc("TransactionMessageAttempts", setting(ocpp, "transaction_message_attempts", 3, 0, 10));
    oc("TransactionMessageRetryInterval", setting(ocpp, "transaction_message_retry_interval", 5, 1, 3600));
    oc("UnlockConnectorOnEVSideDisconnect", "true");
    oc("AllowOfflineTxForUnknownId", "false");
    oc("AuthorizationCacheEnabled", "false");
    oc("LocalAuthListEnabled", "false");
    oc("LocalAuthListMaxLength", "5000");
    oc("SendLocalListMaxLength", "100");
    oc("WebSocketPingInterval", "10");
    oc("BlinkRepeat", "10");
    oc("LightIntensity", "50");
    oc("MaxEnergyOnInvalidId", "0");
    oc("ReserveConnectorZeroSupported", "true");
    oc("ChargeProfileMaxStackLevel", "10");
    oc("ChargingScheduleAllowedChargingRateUnit", "Current,Power");
    oc("ChargingScheduleMaxPeriods", "2");
    oc("ConnectorSwitch3to1PhaseSupported", "false");
    oc("MaxChargingProfilesInstalled", "20");
    // This is the entry OcppConfig::securityProfile returns. It starts at 0 for both protocol
    // versions, whatever the stack section holds.
    oc("SecurityProfile", "0");
    // Written even when there is no valid key; the value is then empty.
    oc("AuthorizationKey", authorizationKey(ocpp));
    oc("CpoName", "VIDUvera");
    oc("CertificateSignedMaxChainSize", "10000");
    oc("CertificateStoreMaxLength", "50");
    oc("CertSigningWaitMinimum", "2");
    oc("CertSigningRepeatTimes", "1");
    // The unencrypted protocols FTP and HTTP are offered only when the setting is a JSON true; a
    // missing or mistyped member leaves just the TLS variants.
    oc("SupportedFileTransferProtocols", flag(ocpp, "allow_plain_file_transfer") ? "FTP,FTPS,HTTP,HTTPS" : "FTPS,HTTPS");
    oc("AdditionalRootCertificateCheck", "false");
    oc("Iso15118PnCEnabled", "true");
    oc("CentralContractValidationAllowed", "true");
    oc("ContractValidationOffline", "true");
    return ini;
}

}  // namespace kesl
