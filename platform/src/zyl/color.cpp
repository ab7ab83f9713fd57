/*
 * Builds the escape sequence that sets a terminal's text colour; a value outside the table gives
 * code 0, which resets the attributes.
 */
#include "zyl/color.h"

namespace zyl::string {

template <>
zyl::String toString<zyl::ClrE>(const zyl::ClrE& value) {
    static const unsigned kCodes[16] = {30, 37, 34, 34, 32, 32, 36, 36, 31, 31, 35, 35, 33, 33, 37, 37};
    const uint32_t index = static_cast<uint32_t>(value);
    const unsigned code = index < 16 ? kCodes[index] : 0;
    zyl::String text("\x1b[");
    text.append(toString<unsigned int>(code));
    text.append('m');
    return text;
}

}  // namespace zyl::string
