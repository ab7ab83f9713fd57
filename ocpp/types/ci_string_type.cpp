#include "ci_string_type.h"

namespace ocpp {
namespace types {

/** @brief Longest UTF-8 sequence, in bytes */
static constexpr std::size_t UTF8_MAX_SEQUENCE = 4u;

static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

std::size_t utf8CutLength(const std::string& value, std::size_t max) {
    if ((value.size() <= max) || !isContinuation(value[max])) {
        return max;
    }
    // The first dropped byte continues a character: drop that character's leading bytes too
    std::size_t start = max;
    while ((start > 0u) && ((max - start) < (UTF8_MAX_SEQUENCE - 1u)) && isContinuation(value[start])) {
        start--;
    }
    const unsigned char lead = static_cast<unsigned char>(value[start]);
    if ((lead & 0xC0u) == 0xC0u) {
        return start;
    }
    // Not a valid sequence: nothing whole to keep apart, cut at the bound
    return max;
}

}  // namespace types
}  // namespace ocpp
