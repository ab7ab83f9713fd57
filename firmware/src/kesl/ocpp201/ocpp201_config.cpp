#include "kesl/ocpp201/ocpp201_config.h"

#include "kesl/ocpp/ocpp_config.h"
#include "kesl/ocpp/ocpp_ini_builder.h"

namespace kesl {

Ocpp201Config::Ocpp201Config(const nlohmann::json& ocpp) : Ocpp201Config(buildIniFromJson(ocpp, false)) {}

Ocpp201Config::Ocpp201Config(::ocpp::helpers::IniFile document)
    : Ocpp201Document(std::move(document)), StackConfigBase(m_document, STACK_PARAMS) {}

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
