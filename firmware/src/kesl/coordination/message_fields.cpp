/*
 * Reads single keys of a JSON message, checking the kind of the value before converting it, so
 * that a caller can chain the readers and stop at the first false. readNumber passes JSON numbers
 * to toUnsigned, which maps them onto 64 unsigned bits and has no failure result.
 */
#include "kesl/coordination/message_fields.h"

#include <cmath>
#include <limits>

using json = nlohmann::json;

namespace kesl::coordination::fields {

// Negative integers wrap modulo 2^64, so -1 becomes 18446744073709551615; -1.5 is first cut to -1
// and gives the same.
uint64_t toUnsigned(json const& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    const double d = value.get<double>();
    // NaN fails the comparisons below and would reach the last cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    if (d <= -9.2233720368547758e18) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    if (d < 0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

bool readNumber(json const& object, char const* key, uint64_t& out, bool wide) {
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

bool readText(json const& object, char const* key, zyl::String& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = text(it->get_ref<std::string const&>());
    return true;
}

bool readBool(json const& object, char const* key, bool& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

}  // namespace kesl::coordination::fields
