/*
 * Provides byte-wise text helpers: case folding, trimming, replacement, prefix and suffix tests,
 * splitting and hex conversion. The trim functions and replace() change the caller's string and
 * return a reference to it, so calls can be chained; the others leave their input alone. Nothing
 * here knows about multi-byte characters.
 */
#include "tools/helpers/string_helpers.h"

#include <cctype>

namespace ocpp {
namespace helpers {

const std::string SPACE_STRING = " ";

std::string tolower(const std::string& str) {
    std::string lower(str);
    for (char& c : lower) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a signed char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

std::string& ltrim(std::string& str, const std::string& chars) {
    // If str holds nothing but chars, the search gives npos and erase() removes the whole string.
    str.erase(0, str.find_first_not_of(chars));
    return str;
}

std::string& rtrim(std::string& str, const std::string& chars) {
    std::size_t pos = str.find_last_not_of(chars);
    if (pos == std::string::npos) {
        str.clear();
    } else {
        str.erase(pos + 1u);
    }
    return str;
}

std::string& trim(std::string& str, const std::string& chars) { return rtrim(ltrim(str, chars), chars); }

std::string& replace(std::string& str, const std::string& what, const std::string& with, bool replace_all) {
    // An empty pattern matches at every position, so it is turned away before the loop.
    if (what.empty()) {
        return str;
    }
    // The next search starts one byte into the inserted text, so that a match may begin
    // inside it; after a removal it starts where the removed text was, so that
    // consecutive occurrences all go. A replacement that contains what past its first
    // byte would be found again for ever: the search then resumes after it.
    std::size_t step;
    // With "ab" to "xa", "abb" becomes "xab" and the search from 1 finds the new "ab", giving
    // "xxa". With "a" to "ba" the step is 2, so "aa" ends as "baba".
    if (with.empty()) {
        step = 0u;
    } else if (with.find(what, 1u) != std::string::npos) {
        step = with.size();
    } else {
        step = 1u;
    }
    std::size_t pos = str.find(what);
    while (pos != std::string::npos) {
        str.replace(pos, what.size(), with);
        if (!replace_all) {
            break;
        }
        pos = str.find(what, pos + step);
    }
    return str;
}

bool startsWith(const std::string& str, const std::string& prefix) {
    return (str.size() >= prefix.size()) && (str.compare(0, prefix.size(), prefix) == 0);
}

bool endsWith(const std::string& str, const std::string& suffix) {
    // The size test comes first because the subtraction below would wrap around for a suffix
    // longer than str.
    return (str.size() >= suffix.size()) &&
           (str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::vector<std::string> split(const std::string& str, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t pos = str.find(separator);
    while (pos != std::string::npos) {
        pieces.push_back(str.substr(start, pos - start));
        start = pos + 1u;
        pos = str.find(separator, start);
    }
    // Inner empty pieces are kept but a trailing one is dropped: "a,,b," gives "a", "" and "b",
    // and an empty string gives no pieces.
    if (start < str.size()) {
        pieces.push_back(str.substr(start));
    }
    return pieces;
}

std::string toHexString(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    if (data == nullptr) {
        return hex;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    hex.resize(size * 2u);
    for (std::size_t i = 0; i < size; i++) {
        // The high half of the byte comes first: 0x3F is written as "3f".
        hex[2u * i] = digits[bytes[i] >> 4u];
        hex[2u * i + 1u] = digits[bytes[i] & 0x0Fu];
    }
    return hex;
}

int hexDigit(char c) {
    if ((c >= '0') && (c <= '9')) {
        return c - '0';
    }
    if ((c >= 'a') && (c <= 'f')) {
        return c - 'a' + 10;
    }
    if ((c >= 'A') && (c <= 'F')) {
        return c - 'A' + 10;
    }
    return -1;
}

// All or nothing: an odd length or a single bad digit yields an empty vector, the same result as
// for empty input.
std::vector<std::uint8_t> fromHexString(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    if (hex.empty() || ((hex.size() % 2u) != 0)) {
        return bytes;
    }
    bytes.reserve(hex.size() / 2u);
    for (std::size_t i = 0; i < hex.size(); i += 2u) {
        int high = hexDigit(hex[i]);
        int low = hexDigit(hex[i + 1u]);
        if ((high < 0) || (low < 0)) {
            bytes.clear();
            break;
        }
        // For "3f", high is 3 and low is 15, so 48 | 15 gives 63.
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

}  // namespace helpers
}  // namespace ocpp
