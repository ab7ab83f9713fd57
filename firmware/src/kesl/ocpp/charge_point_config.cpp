#include "kesl/ocpp/charge_point_config.h"

#include <cstdlib>

#include "kesl/ocpp/ocpp_config.h"

namespace kesl {

unsigned int ChargePointConfig::number(const char* key) const { return readUnsigned(text(key)); }

float ChargePointConfig::operatingVoltage() const {
    const std::string value = text("OperatingVoltage");
    return static_cast<float>(std::strtod(value.c_str(), nullptr));
}

bool ChargePointConfig::relaxation(const char* key) const {
    return m_document.with([key](const LockedIniDocument::Access& access) {
        const unsigned int profile = readUnsigned(access.get(OCPP_PARAMS, "SecurityProfile"));
        return access.get(STACK_PARAMS, key) == "true" && profile != 2 && profile != 3;
    });
}

void ChargePointConfig::setConfigValue(const std::string& key, const std::string& value) {
    m_document.setPersistent(STACK_PARAMS, key, value);
}

}  // namespace kesl
