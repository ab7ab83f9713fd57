#pragma once

// Readers and writers of message keys, shared by the coordination message classes: each
// reader takes one key when present (an absent key leaves the field as it was) and returns
// false for a value of a kind it cannot read, numbers through the checked number reader.
// Include only from .cpp files.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "kesl/config_safe_load.h"
#include "zyl/string.h"

namespace kesl::coordination::fields {

inline zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
inline std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// A number that does not fit its field (not finite, beyond the field's range, negative for an
// unsigned field) is refused like a value of another kind: the reader returns false and, when
// `refused` is given, names the key there (the first refused key stays).
inline bool refuse(char const* key, char const** refused) {
    if (refused != nullptr && *refused == nullptr) *refused = key;
    return false;
}

// Any JSON number that fits T, fractions cut (the checked number reader). `wide` also takes
// booleans (as 0 or 1).
template <typename T>
bool readNumber(nlohmann::json const& object, char const* key, T& out, bool wide = false,
                char const** refused = nullptr) {
    static_assert(std::is_integral_v<T>);
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (wide && it->is_boolean()) {
        out = it->get<bool>() ? 1 : 0;
        return true;
    }
    if (!it->is_number()) return false;
    return config::readNumber(*it, out, config::Fraction::Cut) || refuse(key, refused);
}

template <typename T>
bool readNarrow(nlohmann::json const& object, char const* key, T& out, char const** refused = nullptr) {
    return readNumber(object, key, out, false, refused);
}

// Any finite JSON number within the float range.
inline bool readFloat(nlohmann::json const& object, char const* key, float& out,
                      char const** refused = nullptr) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number()) return false;
    return config::readNumber(*it, out) || refuse(key, refused);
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

// As readRecords, for records whose deserialize names a refused number: an element with one
// fails the whole array (`out` unchanged, the key in `refused`); other failing elements are
// skipped.
template <typename Record>
bool readRecords(nlohmann::json const& object, char const* key, std::vector<Record>& out,
                 char const*& refused) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_array()) return true;
    std::vector<Record> read;
    for (nlohmann::json const& element : *it) {
        Record record;
        if (record.deserialize(element, &refused)) {
            read.push_back(std::move(record));
        } else if (refused != nullptr) {
            return false;
        }
    }
    out = std::move(read);
    return true;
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
