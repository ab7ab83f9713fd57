#ifndef OCPP_HELPERS_STRINGHELPERS_H
#define OCPP_HELPERS_STRINGHELPERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ocpp {
namespace helpers {

/** @brief A single blank, for callers that trim blanks */
extern const std::string SPACE_STRING;

/** @brief Copy with every byte passed through the C library's tolower */
std::string tolower(const std::string& str);

/** @brief Removes the leading bytes found in chars */
std::string& ltrim(std::string& str, const std::string& chars = SPACE_STRING);
/** @brief Removes the trailing bytes found in chars */
std::string& rtrim(std::string& str, const std::string& chars = SPACE_STRING);
/** @brief ltrim then rtrim */
std::string& trim(std::string& str, const std::string& chars = SPACE_STRING);

/**
 * @brief Replaces the first (or every) occurrence of what by with
 *
 * Each further search starts one byte after the start of the previous replacement (or
 * at it, after a removal). An empty what changes nothing; when with contains what past
 * its first byte, the search resumes after the inserted text so that the call ends.
 */
std::string& replace(std::string& str, const std::string& what, const std::string& with,
                     bool replace_all = false);

bool startsWith(const std::string& str, const std::string& prefix);
bool endsWith(const std::string& str, const std::string& suffix);

/** @brief Pieces between separators; empty pieces are kept except a last one */
std::vector<std::string> split(const std::string& str, char separator = ',');

/** @brief Two lower-case hexadecimal digits per byte; empty for null data */
std::string toHexString(const void* data, std::size_t size);
/** @brief Value of one hexadecimal digit (either case); -1 for any other character */
int hexDigit(char c);

/** @brief Bytes of an even-length hexadecimal text; empty for any invalid text */
std::vector<std::uint8_t> fromHexString(const std::string& hex);

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_STRINGHELPERS_H
