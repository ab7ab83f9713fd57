#ifndef OCPP_CONFIG_IINTERNALCONFIGMANAGER_H
#define OCPP_CONFIG_IINTERNALCONFIGMANAGER_H

#include <string>

namespace ocpp {
namespace config {

/** @brief Persistent key/value settings of the stack itself */
class IInternalConfigManager {
public:
    virtual ~IInternalConfigManager() {}

    /** @brief Whether a row with that key exists */
    virtual bool keyExist(const std::string& key) = 0;
    /** @brief Inserts a row */
    virtual bool createKey(const std::string& key, const std::string& value) = 0;
    /** @brief Updates the value of every row with that key */
    virtual bool setKey(const std::string& key, const std::string& value) = 0;
    /** @brief Reads the value of a key; the result only tells whether the query ran */
    virtual bool getKey(const std::string& key, std::string& value) = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CONFIG_IINTERNALCONFIGMANAGER_H
