#pragma once

#include <cstddef>
#include <string>

#include "zyl/error.h"
#include "zyl/string.h"

// Conversions between values and text. The primary templates are only declared: each
// supported type has an explicit specialisation, declared next to the type (this header
// covers the built-in types, std::string, zyl::String and zyl::ErrorE).
namespace zyl::string {

template <typename T>
zyl::String toString(const T& value);

// String literals and character arrays convert as NUL-terminated texts.
template <size_t N>
zyl::String toString(const char (&text)[N]) {
    return toString<const char*>(text);
}

template <>
zyl::String toString<const char*>(const char* const& value);
template <>
zyl::String toString<char*>(char* const& value);
template <>
zyl::String toString<std::string>(const std::string& value);
template <>
zyl::String toString<zyl::String>(const zyl::String& value);
template <>
zyl::String toString<char>(const char& value);
template <>
zyl::String toString<bool>(const bool& value);
template <>
zyl::String toString<short>(const short& value);
template <>
zyl::String toString<unsigned short>(const unsigned short& value);
template <>
zyl::String toString<int>(const int& value);
template <>
zyl::String toString<unsigned int>(const unsigned int& value);
template <>
zyl::String toString<long>(const long& value);
template <>
zyl::String toString<unsigned long>(const unsigned long& value);
template <>
zyl::String toString<long long>(const long long& value);
template <>
zyl::String toString<unsigned long long>(const unsigned long long& value);
template <>
zyl::String toString<unsigned char>(const unsigned char& value);
template <>
zyl::String toString<float>(const float& value);
template <>
zyl::String toString<double>(const double& value);
template <>
zyl::String toString<zyl::ErrorE>(const zyl::ErrorE& value);

// Parsing. Each form sets ok to false and consumed to 0 first, then reports success and
// the number of bytes used; bad input never asserts or throws.

// Text form: long, unsigned int, unsigned long.
template <typename T>
T stringTo(const zyl::String& text, bool& ok, size_t& consumed);
// Pointer form: unsigned char, bool, float, double (and types declared elsewhere).
template <typename T>
T stringTo(const char* text, size_t length, bool& ok, size_t& consumed);
// Position form, parsing from byte pos: unsigned int.
template <typename T>
T stringTo(size_t pos, const zyl::String& text, bool& ok, size_t& consumed);

template <>
long stringTo<long>(const zyl::String& text, bool& ok, size_t& consumed);
template <>
unsigned int stringTo<unsigned int>(const zyl::String& text, bool& ok, size_t& consumed);
template <>
unsigned long stringTo<unsigned long>(const zyl::String& text, bool& ok, size_t& consumed);

template <>
unsigned char stringTo<unsigned char>(const char* text, size_t length, bool& ok, size_t& consumed);
template <>
bool stringTo<bool>(const char* text, size_t length, bool& ok, size_t& consumed);
template <>
float stringTo<float>(const char* text, size_t length, bool& ok, size_t& consumed);
template <>
double stringTo<double>(const char* text, size_t length, bool& ok, size_t& consumed);

template <>
unsigned int stringTo<unsigned int>(size_t pos, const zyl::String& text, bool& ok, size_t& consumed);

// Hexadecimal digits.
char nibbleToHex(unsigned char value, bool upperCase);
// Two digits per byte, high nibble first, no separators.
zyl::String toHex(const unsigned char* data, size_t count, bool upperCase);

template <typename T>
zyl::String toHex(const T& value, bool upperCase);
template <>
zyl::String toHex<unsigned char>(const unsigned char& value, bool upperCase);
template <>
zyl::String toHex<unsigned int>(const unsigned int& value, bool upperCase);

// Every "%XX" of two hexadecimal digits as its byte; anything else, '+' included, as it stands.
std::string percentDecoded(const std::string& text);

}  // namespace zyl::string
