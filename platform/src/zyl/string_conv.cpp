#include "zyl/string_conv.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zyl/assert.h"

namespace zyl::string {
namespace {

constexpr size_t kIntegerPrefix = 31;
constexpr size_t kFloatPrefix = 63;
constexpr size_t kDoublePrefix = 127;

template <typename T>
zyl::String formatted(const char* format, T value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof(buffer), format, value);
    return zyl::String(buffer, static_cast<size_t>(n));
}

zyl::String fixedPoint(double value) {
    char small[64];
    const int n = std::snprintf(small, sizeof(small), "%f", value);
    if (n < static_cast<int>(sizeof(small))) return zyl::String(small, static_cast<size_t>(n));
    zyl::String text(' ', static_cast<size_t>(n));
    std::snprintf(&text[0], static_cast<size_t>(n) + 1, "%f", value);
    return text;
}

// Copies at most `limit` bytes of the text into a terminated local buffer.
struct Prefix {
    Prefix(const char* text, size_t length, size_t limit) {
        const size_t n = length < limit ? length : limit;
        std::memcpy(data, text, n);
        data[n] = '\0';
    }
    char data[kDoublePrefix + 1];
};

// Unsigned 64-bit conversion shared by the unsigned types. Returns false when no number
// was read; a negative number is rejected outright, whatever white space precedes it.
bool parseUnsigned(const char* text, size_t length, unsigned long& value, bool& rangeError,
                   size_t& consumed) {
    value = 0;
    rangeError = false;
    if (text == nullptr || length == 0) return false;
    Prefix prefix(text, length, kIntegerPrefix);
    const char* p = prefix.data;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(prefix.data, &end, 10);
    if (end == prefix.data) return false;
    rangeError = errno == ERANGE;
    value = v;
    consumed = static_cast<size_t>(end - prefix.data);
    return true;
}

template <typename T, T (*Convert)(const char*, char**)>
T parseFloating(const char* text, size_t length, size_t limit, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) return T(0);
    Prefix prefix(text, length, limit);
    char* end = nullptr;
    errno = 0;
    const T v = Convert(prefix.data, &end);
    if (end == prefix.data) return T(0);
    consumed = static_cast<size_t>(end - prefix.data);
    ok = errno != ERANGE;
    return v;
}

float toFloat(const char* s, char** end) { return std::strtof(s, end); }
double toDouble(const char* s, char** end) { return std::strtod(s, end); }

unsigned int parseUnsigned32(const char* text, size_t length, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    unsigned long v = 0;
    bool range = false;
    if (!parseUnsigned(text, length, v, range, consumed)) return 0;
    ok = !range && v <= std::numeric_limits<unsigned int>::max();
    return static_cast<unsigned int>(v);
}

}  // namespace

template <>
zyl::String toString<const char*>(const char* const& value) {
    ZYL_ASSERT(value != nullptr);
    return zyl::String(value);
}

template <>
zyl::String toString<char*>(char* const& value) {
    ZYL_ASSERT(value != nullptr);
    return zyl::String(value);
}

template <>
zyl::String toString<std::string>(const std::string& value) {
    return zyl::String(value.c_str());
}

template <>
zyl::String toString<zyl::String>(const zyl::String& value) {
    return value;
}

template <>
zyl::String toString<char>(const char& value) {
    return zyl::String(value, 1);
}

template <>
zyl::String toString<bool>(const bool& value) {
    return zyl::String(value ? "true" : "false");
}

template <>
zyl::String toString<short>(const short& value) {
    return formatted("%d", static_cast<int>(value));
}

template <>
zyl::String toString<unsigned short>(const unsigned short& value) {
    return formatted("%u", static_cast<unsigned int>(value));
}

template <>
zyl::String toString<int>(const int& value) {
    return formatted("%d", value);
}

template <>
zyl::String toString<unsigned int>(const unsigned int& value) {
    return formatted("%u", value);
}

template <>
zyl::String toString<long>(const long& value) {
    return formatted("%ld", value);
}

template <>
zyl::String toString<unsigned long>(const unsigned long& value) {
    return formatted("%lu", value);
}

template <>
zyl::String toString<long long>(const long long& value) {
    return formatted("%lld", value);
}

template <>
zyl::String toString<unsigned long long>(const unsigned long long& value) {
    return formatted("%llu", value);
}

template <>
zyl::String toString<unsigned char>(const unsigned char& value) {
    return formatted("%u", static_cast<unsigned int>(value));
}

template <>
zyl::String toString<float>(const float& value) {
    return fixedPoint(static_cast<double>(value));
}

template <>
zyl::String toString<double>(const double& value) {
    return fixedPoint(value);
}

template <>
zyl::String toString<zyl::ErrorE>(const zyl::ErrorE& value) {
    return zyl::String(zylErrorToString(value));
}

template <>
long stringTo<long>(const zyl::String& text, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    if (text.empty()) return 0;
    Prefix prefix(text.c_str(), text.length(), kIntegerPrefix);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(prefix.data, &end, 10);
    if (end == prefix.data) return 0;
    consumed = static_cast<size_t>(end - prefix.data);
    ok = errno != ERANGE;
    return v;
}

template <>
unsigned long stringTo<unsigned long>(const zyl::String& text, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    unsigned long v = 0;
    bool range = false;
    if (!parseUnsigned(text.c_str(), text.length(), v, range, consumed)) return 0;
    ok = !range;
    return v;
}

template <>
unsigned int stringTo<unsigned int>(const zyl::String& text, bool& ok, size_t& consumed) {
    return parseUnsigned32(text.c_str(), text.length(), ok, consumed);
}

template <>
unsigned int stringTo<unsigned int>(size_t pos, const zyl::String& text, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    if (pos >= text.length()) return 0;
    return parseUnsigned32(text.c_str() + pos, text.length() - pos, ok, consumed);
}

template <>
unsigned char stringTo<unsigned char>(const char* text, size_t length, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    unsigned long v = 0;
    bool range = false;
    if (!parseUnsigned(text, length, v, range, consumed)) return 0;
    ok = !range && v < 256;
    return static_cast<unsigned char>(v);
}

template <>
bool stringTo<bool>(const char* text, size_t length, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) return false;
    if (length > 4 && strncasecmp(text, "false", 5) == 0) {
        ok = true;
        consumed = 5;
        return false;
    }
    if (length >= 4 && strncasecmp(text, "true", 4) == 0) {
        ok = true;
        consumed = 4;
        return true;
    }
    if (text[0] == '0' || text[0] == '1') {
        ok = true;
        consumed = 1;
        return text[0] == '1';
    }
    return false;
}

template <>
float stringTo<float>(const char* text, size_t length, bool& ok, size_t& consumed) {
    return parseFloating<float, toFloat>(text, length, kFloatPrefix, ok, consumed);
}

template <>
double stringTo<double>(const char* text, size_t length, bool& ok, size_t& consumed) {
    return parseFloating<double, toDouble>(text, length, kDoublePrefix, ok, consumed);
}

char nibbleToHex(unsigned char value, bool upperCase) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    return (upperCase ? kUpper : kLower)[value & 0x0F];
}

zyl::String toHex(const unsigned char* data, size_t count, bool upperCase) {
    ZYL_ASSERT(data != nullptr);
    zyl::String text('0', count * 2);
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = nibbleToHex(static_cast<unsigned char>(data[i] >> 4), upperCase);
        text[2 * i + 1] = nibbleToHex(data[i], upperCase);
    }
    return text;
}

template <>
zyl::String toHex<unsigned char>(const unsigned char& value, bool upperCase) {
    return toHex(&value, 1, upperCase);
}

template <>
zyl::String toHex<unsigned int>(const unsigned int& value, bool upperCase) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return toHex(bytes, 4, upperCase);
}

std::string percentDecoded(const std::string& text) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace zyl::string
