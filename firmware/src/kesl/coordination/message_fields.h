#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zyl/string.h"

namespace kesl::coordination::fields {

// Readers of one key of a coordination message's JSON object. An absent key leaves the field
// as it is and succeeds; a present key of another kind fails.

// Any JSON number as an unsigned 64-bit value: fractions cut, negatives wrap like an integer
// cast, out-of-range floats clamp.
uint64_t toUnsigned(nlohmann::json const& value);
// `wide` also takes booleans (as 0 and 1).
bool readNumber(nlohmann::json const& object, char const* key, uint64_t& out, bool wide = false);
bool readText(nlohmann::json const& object, char const* key, zyl::String& out);
bool readBool(nlohmann::json const& object, char const* key, bool& out);

// A number key stored in a narrower unsigned field (the value is cut to the width).
template <typename T>
bool readNarrow(nlohmann::json const& object, char const* key, T& out) {
    uint64_t value = out;
    if (!readNumber(object, key, value)) return false;
    out = static_cast<T>(value);
    return true;
}

inline zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
inline std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

}  // namespace kesl::coordination::fields
