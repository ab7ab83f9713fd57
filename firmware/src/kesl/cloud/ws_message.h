#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesl {

// Kind of a frame's payload.
enum class DataTypeE : uint8_t { None = 0, Json = 1, Binary = 2 };

}  // namespace kesl

namespace kesl::ws {

constexpr size_t HEADER_SIZE = 40;
constexpr uint32_t CHUNK_SIZE = 65536;
constexpr uint8_t PRIORITY_JSON = 128;
constexpr uint8_t PRIORITY_FILE = 0;

// Frame flag bits.
namespace flags {
constexpr uint16_t Request = 0x01;
constexpr uint16_t Response = 0x02;
constexpr uint16_t Chunked = 0x04;
constexpr uint16_t Final = 0x08;
constexpr uint16_t File = 0x10;
constexpr uint16_t Notification = 0x40;
constexpr uint16_t Compressed = 0x80;
}  // namespace flags

// The 40-byte frame header in host order; on the wire every field is big-endian.
struct WSMessageHeader {
    uint32_t version = 1;
    uint32_t streamId = 0;
    uint32_t sequence = 0;
    uint32_t totalChunks = 0;
    uint32_t chunkIndex = 0;
    uint32_t chunkLength = 0;
    uint32_t totalSize = 0;
    uint16_t flags = 0;
    uint8_t dataType = 0;
    uint8_t priority = 0;
    uint32_t status = 0;
    uint32_t crc = 0;
};

namespace util {

// Writes the 40 header bytes with the CRC-32C of the first 36 at offset 36 (`crc` is ignored).
void serializeHeader(const WSMessageHeader& header, uint8_t* out);
// False when the CRC at offset 36 does not match; else fills `header` (crc = the computed value).
bool deserializeHeader(const uint8_t* in, WSMessageHeader& header);
// 1 for 0 bytes, else ceil(size / 65536).
uint32_t calculateChunkCount(uint32_t size);
// Process-wide stream ids: 1, 2, 3 ...
uint32_t generateStreamId();

}  // namespace util

namespace compress {

// Largest uncompressed length a compressed payload may announce.
constexpr uint32_t MAX_INFLATED_SIZE = 67108864;

// Little-endian length prefix and zlib stream, or empty when the data is null, under 64 bytes,
// does not compress or would not get strictly smaller.
std::vector<uint8_t> deflate(const uint8_t* data, size_t size);
// The original bytes, or empty on any failure, including an announced length outside
// 1..min(limit, MAX_INFLATED_SIZE): no more than that is ever allocated.
std::vector<uint8_t> inflate(const uint8_t* data, size_t size, uint32_t limit = MAX_INFLATED_SIZE);

}  // namespace compress

}  // namespace kesl::ws
