#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesl::discovery {

// UDP discovery of the stations of one site: IPv4 multicast group, port and frame layout.
inline constexpr char const* MULTICAST_GROUP = "239.255.0.1";
inline constexpr uint16_t DISCOVERY_PORT = 25400;
inline constexpr size_t FRAME_HEADER_BYTES = 256;  // length (4, big-endian) + 252 reserved
inline constexpr size_t FRAME_OVERHEAD_BYTES = 260;  // header + CRC-32C (4, big-endian)
inline constexpr size_t MAX_DATAGRAM_BYTES = 4096;
inline constexpr size_t MAX_JSON_BYTES = MAX_DATAGRAM_BYTES - FRAME_OVERHEAD_BYTES;

// length, zeros, the JSON text, CRC-32C of everything before it.
std::vector<uint8_t> buildFrame(std::string const& jsonText);

// The JSON text of a well-formed frame. `crcMismatch` (with both values) is set for a frame
// of the right shape whose checksum differs; a frame too short or with a length beyond its
// size gives false with `crcMismatch` clear.
bool parseFrame(uint8_t const* data, size_t size, std::string& jsonText, bool& crcMismatch, uint32_t& carried,
                uint32_t& computed);

}  // namespace kesl::discovery
