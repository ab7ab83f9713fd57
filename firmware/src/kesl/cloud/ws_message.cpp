#include "kesl/cloud/ws_message.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "kesl/cloud/crc32c.h"

namespace kesl::ws {

namespace {

void put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get32(const uint8_t* in) {
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

std::atomic<uint32_t> g_nextStreamId{1};

}  // namespace

namespace util {

void serializeHeader(const WSMessageHeader& header, uint8_t* out) {
    put32(out + 0, header.version);
    put32(out + 4, header.streamId);
    put32(out + 8, header.sequence);
    put32(out + 12, header.totalChunks);
    put32(out + 16, header.chunkIndex);
    put32(out + 20, header.chunkLength);
    put32(out + 24, header.totalSize);
    out[28] = static_cast<uint8_t>(header.flags >> 8);
    out[29] = static_cast<uint8_t>(header.flags);
    out[30] = header.dataType;
    out[31] = header.priority;
    put32(out + 32, header.status);
    put32(out + 36, crc32c(0, out, 36));
}

bool deserializeHeader(const uint8_t* in, WSMessageHeader& header) {
    const uint32_t crc = crc32c(0, in, 36);
    if (crc != get32(in + 36)) return false;
    header.version = get32(in + 0);
    header.streamId = get32(in + 4);
    header.sequence = get32(in + 8);
    header.totalChunks = get32(in + 12);
    header.chunkIndex = get32(in + 16);
    header.chunkLength = get32(in + 20);
    header.totalSize = get32(in + 24);
    header.flags = static_cast<uint16_t>((uint16_t(in[28]) << 8) | in[29]);
    header.dataType = in[30];
    header.priority = in[31];
    header.status = get32(in + 32);
    header.crc = crc;
    return true;
}

uint32_t calculateChunkCount(uint32_t size) {
    if (size == 0) return 1;
    return size / CHUNK_SIZE + ((size % CHUNK_SIZE) != 0 ? 1 : 0);
}

uint32_t generateStreamId() { return g_nextStreamId.fetch_add(1); }

}  // namespace util

namespace compress {

std::vector<uint8_t> deflate(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 64 || size > 0xFFFFFFFFu) return {};
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::vector<uint8_t> out(4 + bound);
    if (compress2(out.data() + 4, &bound, data, static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    if (4 + bound >= size) return {};
    const uint32_t length = static_cast<uint32_t>(size);
    out[0] = static_cast<uint8_t>(length);
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length >> 16);
    out[3] = static_cast<uint8_t>(length >> 24);
    out.resize(4 + bound);
    return out;
}

std::vector<uint8_t> inflate(const uint8_t* data, size_t size, uint32_t limit) {
    if (data == nullptr || size <= 4) return {};
    const uint32_t length =
        uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
    if (length == 0 || length > std::min(limit, MAX_INFLATED_SIZE)) return {};
    std::vector<uint8_t> out(length);
    uLongf produced = length;
    if (uncompress(out.data(), &produced, data + 4, static_cast<uLong>(size - 4)) != Z_OK) return {};
    if (produced != length) return {};
    return out;
}

}  // namespace compress

}  // namespace kesl::ws
