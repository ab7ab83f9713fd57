#ifndef OCPP_CHARGEPOINT_OCPP16_ICONFIGMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ICONFIGMANAGER_H

#include <functional>
#include <string>

#include "ocpp16/core_profile_enums.h"

namespace ocpp {
namespace chargepoint {

/** @brief Per-key checks and change listeners of the configuration keys; keys compare in lower case */
class IConfigManager {
public:
    /** @brief Told, with the key in lower case, after a new value was accepted */
    class IConfigChangedListener {
    public:
        virtual ~IConfigChangedListener() = default;
        virtual void configurationValueChanged(const std::string& key) = 0;
    };

    using CheckFunction =
        std::function<ocpp::types::ocpp16::ConfigurationStatus(const std::string& key, const std::string& value)>;

    virtual ~IConfigManager() = default;

    /** @brief Vetoes or qualifies a new value before it is stored; the last registration wins */
    virtual void registerCheckFunction(const std::string& key, CheckFunction function) = 0;
    /** @brief One listener per key; the last registration wins */
    virtual void registerConfigChangedListener(const std::string& key, IConfigChangedListener& listener) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ICONFIGMANAGER_H
