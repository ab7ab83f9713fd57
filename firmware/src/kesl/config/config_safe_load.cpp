#include "kesl/config_safe_load.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "log/logging.h"

namespace kesl::config {

zyl::String safeGetString(const nlohmann::json& object, const char* key, const char* defaultValue) {
    if (!object.is_object()) {
        return zyl::String(defaultValue);
    }
    auto const it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return zyl::String(defaultValue);
    }
    try {
        auto const& text = it->get_ref<const std::string&>();
        return zyl::String(text.c_str(), text.size());
    } catch (...) {
        LOG_WARN("Config: ignoring malformed string field '{}'", key);
        return zyl::String(defaultValue);
    }
}

bool safeGetBool(const nlohmann::json& object, const char* key, bool defaultValue) {
    if (!object.is_object()) {
        return defaultValue;
    }
    auto const it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return defaultValue;
    }
    try {
        return it->get<bool>();
    } catch (...) {
        LOG_WARN("Config: ignoring malformed bool field '{}'", key);
        return defaultValue;
    }
}

template <typename T>
bool readNumber(const nlohmann::json& value, T& out, Fraction fraction) {
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) return false;
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(Limits::max())) return false;
        out = static_cast<T>(number);
        return true;
    } else {
        if (value.is_number_unsigned()) {
            const uint64_t number = value.get<uint64_t>();
            if (number > static_cast<uint64_t>(Limits::max())) return false;
            out = static_cast<T>(number);
            return true;
        }
        if (value.is_number_integer()) {
            const int64_t number = value.get<int64_t>();
            if (number < 0 ? (!Limits::is_signed || number < static_cast<int64_t>(Limits::min()))
                           : static_cast<uint64_t>(number) > static_cast<uint64_t>(Limits::max())) {
                return false;
            }
            out = static_cast<T>(number);
            return true;
        }
        if (!value.is_number_float() || fraction == Fraction::Refuse) return false;
        double number = value.get<double>();
        if (fraction == Fraction::Cut) number = std::trunc(number);
        // 2^digits is max + 1 exactly, also where max itself has no exact double.
        const double end = std::ldexp(1.0, Limits::digits);
        const double begin = Limits::is_signed ? -end : 0.0;
        if (!(number >= begin && number < end) || std::trunc(number) != number) return false;
        out = static_cast<T>(number);
        return true;
    }
}

template bool readNumber<uint8_t>(const nlohmann::json&, uint8_t&, Fraction);
template bool readNumber<uint16_t>(const nlohmann::json&, uint16_t&, Fraction);
template bool readNumber<uint32_t>(const nlohmann::json&, uint32_t&, Fraction);
template bool readNumber<uint64_t>(const nlohmann::json&, uint64_t&, Fraction);
template bool readNumber<int32_t>(const nlohmann::json&, int32_t&, Fraction);
template bool readNumber<int64_t>(const nlohmann::json&, int64_t&, Fraction);
template bool readNumber<float>(const nlohmann::json&, float&, Fraction);
template bool readNumber<double>(const nlohmann::json&, double&, Fraction);

}  // namespace kesl::config
