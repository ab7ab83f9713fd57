#include "kesl/config_safe_load.h"

#include <charconv>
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

template <typename T>
bool readNumberText(const std::string& text, T& out) {
    static_assert(std::is_integral_v<T>, "readNumberText reads integers");
    const bool negative = !text.empty() && text[0] == '-';
    const char* const first = text.data() + (negative ? 1 : 0);
    const char* const last = text.data() + text.size();
    if (first == last || (*first == '0' && (negative || last - first > 1))) return false;
    for (const char* c = first; c != last; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    // The value as a JSON number (from_chars refuses one beyond 64 bits), its range then readNumber's
    if (negative) {
        int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), last, number);
        if (error != std::errc() || end != last) return false;
        return readNumber(nlohmann::json(number), out, Fraction::Refuse);
    }
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) return false;
    return readNumber(nlohmann::json(number), out, Fraction::Refuse);
}

template bool readNumber<uint8_t>(const nlohmann::json&, uint8_t&, Fraction);
template bool readNumber<uint16_t>(const nlohmann::json&, uint16_t&, Fraction);
template bool readNumber<uint32_t>(const nlohmann::json&, uint32_t&, Fraction);
template bool readNumber<uint64_t>(const nlohmann::json&, uint64_t&, Fraction);
template bool readNumber<int32_t>(const nlohmann::json&, int32_t&, Fraction);
template bool readNumber<int64_t>(const nlohmann::json&, int64_t&, Fraction);
template bool readNumber<float>(const nlohmann::json&, float&, Fraction);
template bool readNumber<double>(const nlohmann::json&, double&, Fraction);

template bool readNumberText<uint8_t>(const std::string&, uint8_t&);
template bool readNumberText<uint16_t>(const std::string&, uint16_t&);
template bool readNumberText<uint32_t>(const std::string&, uint32_t&);
template bool readNumberText<uint64_t>(const std::string&, uint64_t&);
template bool readNumberText<int32_t>(const std::string&, int32_t&);
template bool readNumberText<int64_t>(const std::string&, int64_t&);

}  // namespace kesl::config
