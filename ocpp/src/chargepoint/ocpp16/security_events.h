#ifndef OCPP_CHARGEPOINT_OCPP16_SECURITYEVENTS_H
#define OCPP_CHARGEPOINT_OCPP16_SECURITYEVENTS_H

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tools/x509/sha2.h"

namespace ocpp {
namespace chargepoint {

/** @brief Security event types and whether each is critical (sent to the central system) */
extern const std::unordered_map<std::string, bool> s_security_events;

/** @brief Critical security event types that are the station's own routine (a start, a reset, a
 *         time set ...): sent to the central system, but logged at info, not as a warning */
extern const std::unordered_set<std::string> s_routine_security_events;

/** @brief Curve names accepted for a certificate request key, with the curve index of PrivateKey */
extern const std::unordered_map<std::string, unsigned int> s_ec_curves;

/** @brief Hash names accepted for signing a certificate request */
extern const std::unordered_map<std::string, ocpp::x509::Sha2::Type> s_shas;

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_SECURITYEVENTS_H
