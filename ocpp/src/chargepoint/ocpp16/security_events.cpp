/*
 * Defines constant lookup tables for security event names, for key curves and for hash names. Keys
 * match exactly and case-sensitively, so "SHA256" is not found where "sha256" is. The tables are
 * const, so readers need find, count or at, as operator[] does not compile on them. They are built
 * during static initialisation, so static objects of other source files must not read them in
 * their constructors.
 */
#include "chargepoint/ocpp16/security_events.h"

namespace ocpp {
namespace chargepoint {

const std::unordered_map<std::string, bool> s_security_events = {
    {"FirmwareUpdated", true},
    {"FailedToAuthenticateAtCentralSystem", false},
    {"CentralSystemFailedToAuthenticate", false},
    {"SettingSystemTime", true},
    {"StartupOfTheDevice", true},
    {"ResetOrReboot", true},
    {"SecurityLogWasCleared", true},
    {"ReconfigurationOfSecurityParameters", false},
    {"MemoryExhaustion", true},
    {"InvalidMessages", false},
    {"AttemptedReplayAttacks", false},
    {"TamperDetectionActivated", true},
    {"InvalidFirmwareSignature", false},
    {"InvalidFirmwareSigningCertificate", false},
    {"InvalidCentralSystemCertificate", false},
    {"InvalidChargePointCertificate", false},
    {"InvalidTLSVersion", false},
    {"InvalidTLSCipherSuite", false},
};

// Each name here is also marked true in the table above; MemoryExhaustion and
// TamperDetectionActivated are critical without being routine.
const std::unordered_set<std::string> s_routine_security_events = {
    "FirmwareUpdated", "SettingSystemTime", "StartupOfTheDevice", "ResetOrReboot", "SecurityLogWasCleared",
};

const std::unordered_map<std::string, unsigned int> s_ec_curves = {
    {"prime256v1", 0u},
    {"secp256k1", 1u},
    {"secp384r1", 2u},
    {"secp521r1", 3u},
    {"brainpoolP256t1", 4u},
    {"brainpoolP384t1", 5u},
    {"brainpoolP512t1", 6u},
};

const std::unordered_map<std::string, ocpp::x509::Sha2::Type> s_shas = {
    {"sha256", ocpp::x509::Sha2::Type::SHA256},
    {"sha384", ocpp::x509::Sha2::Type::SHA384},
    {"sha512", ocpp::x509::Sha2::Type::SHA512},
};

}  // namespace chargepoint
}  // namespace ocpp
