#pragma once

// Readers and writers of message keys, shared by the coordination message classes: each
// reader takes one key when present (an absent key leaves the field as it was) and returns
// false for a value of a kind it cannot read. Include only from .cpp files.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyl/string.h"

namespace kesl::coordination::fields {

inline zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
inline std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// Any JSON number as an unsigned 64-bit value: fractions cut, negatives wrap like an integer
// cast, out-of-range floats clamp.
inline uint64_t toUnsigned(nlohmann::json const& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    if (d <= -9.2233720368547758e18) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    if (d < 0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

// `wide` also takes booleans (as 0 or 1).
inline bool readNumber(nlohmann::json const& object, char const* key, uint64_t& out, bool wide = false) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (it->is_number()) {
        out = toUnsigned(*it);
        return true;
    }
    if (wide && it->is_boolean()) {
        out = it->get<bool>() ? 1 : 0;
        return true;
    }
    return false;
}

template <typename T>
bool readNarrow(nlohmann::json const& object, char const* key, T& out) {
    uint64_t value = out;
    if (!readNumber(object, key, value)) return false;
    out = static_cast<T>(value);
    return true;
}

inline bool readFloat(nlohmann::json const& object, char const* key, float& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number()) return false;
    out = it->get<float>();
    return true;
}

inline bool readText(nlohmann::json const& object, char const* key, zyl::String& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = text(it->get_ref<std::string const&>());
    return true;
}

inline bool readBool(nlohmann::json const& object, char const* key, bool& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// An array of records: replaced only by a JSON array; an element that fails its own
// deserialize is skipped. Never fails.
template <typename Record>
void readRecords(nlohmann::json const& object, char const* key, std::vector<Record>& out) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_array()) return;
    out.clear();
    for (nlohmann::json const& element : *it) {
        Record record;
        if (record.deserialize(element)) out.push_back(std::move(record));
    }
}

// An array of texts: replaced only by a JSON array, whose elements must all be strings.
inline bool readTexts(nlohmann::json const& object, char const* key, std::vector<zyl::String>& out) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_array()) return true;
    std::vector<zyl::String> read;
    for (nlohmann::json const& element : *it) {
        if (!element.is_string()) return false;
        read.push_back(text(element.get_ref<std::string const&>()));
    }
    out = std::move(read);
    return true;
}

template <typename Record>
nlohmann::json writeRecords(std::vector<Record> const& records) {
    nlohmann::json out = nlohmann::json::array();
    for (Record const& record : records) out.push_back(record.serialize());
    return out;
}

inline nlohmann::json writeTexts(std::vector<zyl::String> const& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (zyl::String const& value : texts) out.push_back(text(value));
    return out;
}

}  // namespace kesl::coordination::fields
