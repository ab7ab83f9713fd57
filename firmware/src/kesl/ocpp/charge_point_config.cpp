/*
 * Converts the stored voltage text to a number and writes run-time stack settings back into the
 * document.
 */
#include "kesl/ocpp/charge_point_config.h"

#include <cstdlib>

#include "kesl/ocpp/ocpp_config.h"

namespace kesl {

float ChargePointConfig::operatingVoltage() const {
    // strtod() gives 0 for empty or non-numeric text and stops at the first unfit character: "230
    // V" reads as 230.
    const std::string value = text("OperatingVoltage");
    return static_cast<float>(std::strtod(value.c_str(), nullptr));
}

void ChargePointConfig::setConfigValue(const std::string& key, const std::string& value) {
    m_document.setPersistent(STACK_PARAMS, key, value);
}

}  // namespace kesl
