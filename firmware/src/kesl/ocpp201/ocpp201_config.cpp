#include "kesl/ocpp201/ocpp201_config.h"

#include "kesl/ocpp/ocpp_config.h"
#include "kesl/ocpp/ocpp_ini_builder.h"

namespace kesl {

Ocpp201Config::Ocpp201Config(const nlohmann::json& ocpp) : m_document(buildIniFromJson(ocpp, false)) {}

Ocpp201Config::Ocpp201Config(::ocpp::helpers::IniFile document) : m_document(std::move(document)) {}

bool Ocpp201Config::relaxation(const char* key) const {
    return m_document.with([key](const LockedIniDocument::Access& access) {
        const unsigned int profile = readUnsigned(access.get(STACK_PARAMS, "SecurityProfile"));
        return access.get(STACK_PARAMS, key) == "true" && profile != 2 && profile != 3;
    });
}

std::string Ocpp201Config::connectionProblem() const {
    const unsigned int profile = securityProfile();
    if (profile > 3) return "security profile " + std::to_string(profile) + " is not 0 to 3";
    if ((profile == 1 || profile == 2) && basicAuthPassword().empty()) {
        return "security profile " + std::to_string(profile) + " needs a basic authentication password";
    }
    if (profile >= 2 && connexionUrl().rfind("wss://", 0) != 0) {
        return "security profile " + std::to_string(profile) + " needs a wss:// server URL";
    }
    return std::string();
}

}  // namespace kesl
