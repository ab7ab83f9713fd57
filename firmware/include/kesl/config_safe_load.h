#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "zyl/string.h"

// Tolerant readers for configuration sections and other JSON read from outside: a
// missing member, a member of the wrong type or an object that is not an object yields
// the default. Never throw.
namespace kesl::config {

zyl::String safeGetString(const nlohmann::json& object, const char* key, const char* defaultValue);
bool safeGetBool(const nlohmann::json& object, const char* key, bool defaultValue);

// What an integral target makes of a number written with a fraction or an exponent.
enum class Fraction {
    Whole,   // taken when its value is whole (2.0, 1e3); 2.5 is refused
    Cut,     // cut toward zero (2.5 gives 2)
    Refuse,  // refused, whole or not: only numbers written as integers are taken
};

// The checked reader for JSON numbers. True, with `out` set, when `value` is a number
// that T holds: an integral T takes whole numbers in its range (see Fraction), a
// floating T any finite number in its range. Booleans, strings and every other value
// are refused and `out` is left as it was. Defined for uint8_t, uint16_t, uint32_t,
// uint64_t, int32_t, int64_t, float and double.
template <typename T>
bool readNumber(const nlohmann::json& value, T& out, Fraction fraction = Fraction::Whole);

// The checked reader for a number kept as text, such as a JSON object's key: true, with `out`
// set, when `text` is an integer written as std::to_string writes one (decimal digits with no
// leading zero, a '-' before them for a negative value) that T holds. No '+', space, fraction,
// exponent, leading zero ("07", "-0") or empty text is taken: each key names one number only.
// Otherwise false and `out` is left as it was. The range is readNumber's (Fraction::Refuse).
// Defined for the integral types readNumber is.
template <typename T>
bool readNumberText(const std::string& text, T& out);

}  // namespace kesl::config
