/*
 * Wraps a JSON text in a length header and a closing CRC-32C, and takes it out again once both
 * have been checked.
 */
#include "kesl/coordination/discovery_frame.h"

#include "kesl/cloud/crc32c.h"

namespace kesl::discovery {

namespace {

void putBigEndian(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(uint8_t const* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

std::vector<uint8_t> buildFrame(std::string const& jsonText) {
    std::vector<uint8_t> frame(jsonText.size() + FRAME_OVERHEAD_BYTES, 0);
    putBigEndian(frame.data(), static_cast<uint32_t>(jsonText.size()));
    std::copy(jsonText.begin(), jsonText.end(), frame.begin() + FRAME_HEADER_BYTES);
    // The checksum covers all but the last four bytes, so length and text must already be in
    // place: a 10-byte text gives a 270-byte frame with its CRC at offset 266.
    const size_t body = frame.size() - 4;
    putBigEndian(frame.data() + body, crc32c(0, frame.data(), body));
    return frame;
}

bool parseFrame(uint8_t const* data, size_t size, std::string& jsonText, bool& crcMismatch, uint32_t& carried,
                uint32_t& computed) {
    crcMismatch = false;
    if (data == nullptr || size < FRAME_OVERHEAD_BYTES) return false;
    const uint32_t length = getBigEndian(data);
    // The size test above keeps this subtraction from wrapping, and nothing is added to a length
    // that may be near the 32-bit limit.
    if (size - FRAME_OVERHEAD_BYTES < length) return false;
    carried = getBigEndian(data + size - 4);
    computed = crc32c(0, data, size - 4);
    if (carried != computed) {
        crcMismatch = true;
        return false;
    }
    // Reached only after the checksum matched, so a false return leaves jsonText as it was.
    jsonText.assign(reinterpret_cast<char const*>(data) + FRAME_HEADER_BYTES, length);
    return true;
}

}  // namespace kesl::discovery
