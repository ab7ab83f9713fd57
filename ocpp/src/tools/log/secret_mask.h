#ifndef OCPP_LOG_SECRETMASK_H
#define OCPP_LOG_SECRETMASK_H

#include <string>

namespace ocpp {
namespace log {

/** @brief Text written in place of a masked secret */
extern const char* const SECRET_MASK;

/**
 * @brief Masks the secret configuration values of OCPP frames inside a text
 *
 * In every JSON object of the text whose "key" member names AuthorizationKey or
 * BasicAuthPassword (letter case ignored), the text of a non-empty string "value" member
 * is replaced by SECRET_MASK. This covers ChangeConfiguration requests and the
 * configurationKey entries of GetConfiguration results. The password of the user information
 * of every URL ("ftp://user:password@host/...") is replaced by SECRET_MASK as well, which
 * covers the locations of the maintenance frames. In 2.0.1 frames, the value of every
 * "apnPassword" member, the "password" and "key" of a "vpn" object, and the "attributeValue" of
 * an object whose "variable" object is named BasicAuthPassword (SetVariables items,
 * GetVariables results) are masked as well; a "simPin" number becomes the string SECRET_MASK
 * so that the frame stays valid JSON. Everything else stays as it is.
 *
 * @return true when something was masked
 */
bool maskSecrets(std::string& text);

/**
 * @brief Masks the card identifiers of OCPP frames inside a text
 *
 * The text of every string member named "idTag", "parentIdTag" or "idToken" (the 2.0.1
 * IdTokenType's own member included) keeps its last four characters (UTF-8 sequences, never
 * cut); each other character becomes one '*' (all of them when the identifier has four
 * characters or fewer, or holds an escape).
 *
 * @return true when something was masked
 */
bool maskIdTokens(std::string& text);

/** @brief A card identifier as log lines show it: only its last four characters, as above */
std::string maskedIdToken(const std::string& id_token);

}  // namespace log
}  // namespace ocpp

#endif  // OCPP_LOG_SECRETMASK_H
