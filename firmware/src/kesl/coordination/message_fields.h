#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zyl/string.h"

// Readers and writers of single message keys, shared by every coordination message and record.
// A reader leaves its target alone when the key is absent (true) and fails (false) when the
// key holds a value of another kind.
namespace kesl::coordination::fields {

inline zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
inline std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// Any JSON number as an unsigned 64-bit value: fractions cut, negatives wrap like an integer
// cast, out-of-range floats clamp.
uint64_t toUnsigned(nlohmann::json const& value);

// A number key; `wide` also takes booleans (as 0 or 1).
bool readNumber(nlohmann::json const& object, char const* key, uint64_t& out, bool wide = false);

// A number key cut to a narrower unsigned type.
template <typename T>
bool readNarrow(nlohmann::json const& object, char const* key, T& out) {
    uint64_t value = out;
    if (!readNumber(object, key, value)) return false;
    out = static_cast<T>(value);
    return true;
}

bool readText(nlohmann::json const& object, char const* key, zyl::String& out);
bool readBool(nlohmann::json const& object, char const* key, bool& out);

}  // namespace kesl::coordination::fields
