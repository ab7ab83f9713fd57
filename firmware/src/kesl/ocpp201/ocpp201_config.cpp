/*
 * Turns the "ocpp" JSON object into an INI document, then reads and changes the OCPP 2.0.1
 * settings through it. Construction passes the document and its kept-values path down a chain of
 * delegating constructors. Setters write through setPersistent under OCPP_PARAMS, and
 * connectionProblem checks the security settings against each other.
 */
#include "kesl/ocpp201/ocpp201_config.h"

#include "kesl/ocpp/ocpp_config.h"
#include "kesl/ocpp/ocpp_ini_builder.h"

namespace kesl {

namespace {

constexpr auto kDefaultEvConnectionTimeOut = std::chrono::seconds(30);
const char* const kEvConnectionTimeOut = "EVConnectionTimeOut";

// The kept values live beside the database the document names.
Ocpp201Config::Built besideDatabase(const nlohmann::json& ocpp) {
    ::ocpp::helpers::IniFile document = buildIniFromJson(ocpp, false);
    // Must run before the return, which moves the document away and leaves nothing reliable to
    // look the path up in.
    std::filesystem::path kept = keptValuesPathFor(document.get(STACK_PARAMS, "DatabasePath").toString());
    return {std::move(document), std::move(kept)};
}

}  // namespace

Ocpp201Config::Ocpp201Config(const nlohmann::json& ocpp) : Ocpp201Config(besideDatabase(ocpp)) {}

// Splits the pair because both halves come from one build of the document.
Ocpp201Config::Ocpp201Config(Built built) : Ocpp201Config(std::move(built.first), std::move(built.second)) {}

Ocpp201Config::Ocpp201Config(::ocpp::helpers::IniFile document, std::filesystem::path keptValuesPath)
    : Ocpp201Document(std::move(document), std::move(keptValuesPath)), StackConfigBase(m_document, STACK_PARAMS) {}

std::chrono::seconds Ocpp201Config::evConnectionTimeOut() const {
    // Only whole seconds of at least 1 are kept: anything else is a damaged file, read as unset
    const unsigned int seconds = readUnsigned(m_document.get(OCPP_PARAMS, kEvConnectionTimeOut));
    // A stored "45" gives 45 s, while 0 gives the 30 s default.
    return seconds == 0 ? kDefaultEvConnectionTimeOut : std::chrono::seconds(seconds);
}

bool Ocpp201Config::setEvConnectionTimeOut(std::chrono::seconds timeout) {
    return m_document.setPersistent(OCPP_PARAMS, kEvConnectionTimeOut, std::to_string(timeout.count()));
}

bool Ocpp201Config::setTransactionMessageAttempts(unsigned int attempts) {
    return m_document.setPersistent(OCPP_PARAMS, "TransactionMessageAttempts", std::to_string(attempts));
}

bool Ocpp201Config::setTransactionMessageRetryIntervalSec(unsigned int seconds) {
    return m_document.setPersistent(OCPP_PARAMS, "TransactionMessageRetryInterval", std::to_string(seconds));
}

std::string Ocpp201Config::connectionProblem() const {
    const unsigned int profile = securityProfile();
    if (profile > 3) return "security profile " + std::to_string(profile) + " is not 0 to 3";
    // Profile 3 skips this check, and profile 0 passes every check.
    if ((profile == 1 || profile == 2) && basicAuthPassword().empty()) {
        return "security profile " + std::to_string(profile) + " needs a basic authentication password";
    }
    if (profile >= 2 && connexionUrl().rfind("wss://", 0) != 0) {
        return "security profile " + std::to_string(profile) + " needs a wss:// server URL";
    }
    return std::string();
}

}  // namespace kesl
