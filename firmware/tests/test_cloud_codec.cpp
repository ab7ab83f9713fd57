// Cloud frame codec, CRC-32C, compression and the chunking of outgoing messages. Golden values
// come from python3 (struct, zlib and a bitwise CRC-32C).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/cloud/crc32c.h"
#include "kesl/cloud/ws_message.h"
#include "kesl/cloud/ws_stream.h"
#include "support/cloud_fixtures.h"

using namespace kesl::ws;

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

WSMessageHeader headerOf(const std::vector<uint8_t>& frame) {
    WSMessageHeader header;
    EXPECT_TRUE(util::deserializeHeader(frame.data(), header));
    return header;
}

}  // namespace

TEST(CloudCodec, Crc32cCheckValueSeedAndNull) {
    const std::string digits = "123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(crc32c(0, data, digits.size()), 0xE3069283u);
    // A running CRC over two parts equals the CRC of the whole.
    EXPECT_EQ(crc32c(crc32c(0, data, 4), data + 4, 5), 0xE3069283u);
    EXPECT_EQ(crc32c(0x12345678u, data, 0), 0x12345678u);
    EXPECT_EQ(crc32c(0, nullptr, 1), 0xFFFFFFFFu);
}

TEST(CloudCodec, HeaderGoldenVectorsAndEverySingleBitFlipRefused) {
    WSMessageHeader request;
    request.streamId = 7;
    request.totalChunks = 1;
    request.chunkLength = 2;
    request.totalSize = 2;
    request.flags = flags::Request | flags::Chunked | flags::Final;
    request.dataType = 1;
    request.priority = 128;
    uint8_t out[HEADER_SIZE];
    util::serializeHeader(request, out);
    const uint32_t crc = (uint32_t(out[36]) << 24) | (uint32_t(out[37]) << 16) | (uint32_t(out[38]) << 8) | out[39];
    EXPECT_EQ(crc, 0xEFA7ECADu);

    WSMessageHeader response;
    response.streamId = 0x01020304;
    response.sequence = 3;
    response.totalChunks = 5;
    response.chunkIndex = 3;
    response.chunkLength = 65536;
    response.totalSize = 300000;
    response.flags = flags::Response | flags::Chunked | flags::Compressed;
    response.dataType = 1;
    response.priority = 128;
    response.status = 53;
    response.crc = 0xDEADBEEF;  // ignored
    util::serializeHeader(response, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + HEADER_SIZE),
              fromHex("000000010102030400000003000000050000000300010000000493e000860180000000352faa38eb"));

    WSMessageHeader read;
    ASSERT_TRUE(util::deserializeHeader(out, read));
    EXPECT_EQ(read.streamId, 0x01020304u);
    EXPECT_EQ(read.totalSize, 300000u);
    EXPECT_EQ(read.flags, 0x86);
    EXPECT_EQ(read.status, 53u);
    EXPECT_EQ(read.crc, 0x2FAA38EBu);
    for (size_t bit = 0; bit < HEADER_SIZE * 8; ++bit) {
        uint8_t flipped[HEADER_SIZE];
        std::copy(out, out + HEADER_SIZE, flipped);
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(util::deserializeHeader(flipped, read)) << "bit " << bit;
    }
}

TEST(CloudCodec, ChunkCount) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {65536, 1}, {65537, 2}, {131072, 2}, {131073, 3}};
    for (const auto& [size, chunks] : cases) EXPECT_EQ(util::calculateChunkCount(size), chunks) << size;
}

TEST(CloudCodec, DeflateThresholdLittleEndianPrefixAndInflateBounds) {
    const std::string text = "{\"cmd\":\"device.keep_alive\",\"args\":{\"pad\":\"" + std::string(80, 'a') + "\"}}";
    const std::vector<uint8_t> packed = compress::deflate(bytes(text).data(), text.size());
    EXPECT_EQ(packed, fromHex("7d000000789cab564ace4d51b2524a492dcb4c4ed5cb4e4d2d884fccc92c4b55d2514a2c4a2f56b2aa562a4804a9"
                              "48a43250aaad0500d5382d38"));
    EXPECT_EQ(compress::inflate(packed.data(), packed.size()), bytes(text));
    // The limit bounds what an announced length may ask for.
    EXPECT_TRUE(compress::inflate(packed.data(), packed.size(), 124).empty());
    EXPECT_EQ(compress::inflate(packed.data(), packed.size(), 125), bytes(text));

    const std::string short63(63, 'a');
    EXPECT_TRUE(compress::deflate(bytes(short63).data(), 63).empty());
    EXPECT_FALSE(compress::deflate(bytes(std::string(64, 'a')).data(), 64).empty());
    std::string noise;
    for (int i = 0; i < 200; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    EXPECT_TRUE(compress::deflate(bytes(noise).data(), noise.size()).empty());

    const auto withPrefix = [&packed](uint32_t length) {
        std::vector<uint8_t> copy = packed;
        copy[0] = static_cast<uint8_t>(length);
        copy[1] = static_cast<uint8_t>(length >> 8);
        copy[2] = static_cast<uint8_t>(length >> 16);
        copy[3] = static_cast<uint8_t>(length >> 24);
        return copy;
    };
    for (uint32_t bad : {0u, 124u, 126u, 67108865u}) {
        const std::vector<uint8_t> copy = withPrefix(bad);
        EXPECT_TRUE(compress::inflate(copy.data(), copy.size()).empty()) << bad;
    }
    EXPECT_TRUE(compress::inflate(packed.data(), 4).empty());
    EXPECT_TRUE(compress::inflate(nullptr, 10).empty());
}

TEST(CloudCodec, ChunkedSenderShapes) {
    struct Case {
        size_t size;
        bool compressible;
        std::vector<uint32_t> lengths;
        bool compressed;
    };
    const Case cases[] = {
        {2, true, {2}, false},
        {65536, false, {65536}, false},
        {65537, false, {65536, 1}, false},
        {200000, true, {}, true},
    };
    for (const Case& c : cases) {
        std::string payload(c.size, 'x');
        uint32_t random = 12345;
        if (!c.compressible) {
            for (char& ch : payload) {
                random = random * 1103515245u + 12345u;
                ch = static_cast<char>(random >> 23);
            }
        }
        WSChunkedSender sender;
        sender.prepare(9, kesl::DataTypeE::Json, bytes(payload).data(), payload.size(), flags::Request, 128, true);
        std::vector<std::vector<uint8_t>> frames;
        for (auto f = sender.getNextChunk(); !f.empty(); f = sender.getNextChunk()) frames.push_back(f);
        if (!c.lengths.empty()) { ASSERT_EQ(frames.size(), c.lengths.size()) << c.size; }
        for (size_t i = 0; i < frames.size(); ++i) {
            const WSMessageHeader h = headerOf(frames[i]);
            if (!c.lengths.empty()) { EXPECT_EQ(h.chunkLength, c.lengths[i]); }
            EXPECT_EQ(h.sequence, i);
            EXPECT_EQ(h.chunkIndex, i);
            EXPECT_EQ(h.totalChunks, frames.size());
            EXPECT_EQ(h.streamId, 9u);
            EXPECT_EQ(h.priority, 128);
            EXPECT_EQ(h.dataType, 1);
            const uint16_t expected = flags::Request | flags::Chunked | (c.compressed ? flags::Compressed : 0) |
                                      (i + 1 == frames.size() ? flags::Final : 0);
            EXPECT_EQ(h.flags, expected) << c.size << " chunk " << i;
        }
    }
}

TEST(CloudCodec, FileTransferFrames) {
    struct Case {
        uint64_t fileSize;
        uint64_t asked;
        std::vector<uint32_t> lengths;
    };
    const Case cases[] = {
        {0, 0, {0}},  // an empty file is still answered
        {65536, 65536, {65536}},
        {65537, 65537, {65536, 1}},
        {10, 1000, {10}},  // more asked than the source holds
    };
    for (const Case& c : cases) {
        testsupport::PatternSource source(c.fileSize);
        WSFileTransfer transfer(WSFileTransfer::DirectionE::Upload);
        ASSERT_EQ(transfer.startUpload(21, source, c.asked, 0, false, 1), zyl::ErrorE::Ok);
        std::vector<std::vector<uint8_t>> frames;
        for (auto f = transfer.getNextUploadChunk(); !f.empty(); f = transfer.getNextUploadChunk()) frames.push_back(f);
        ASSERT_EQ(frames.size(), c.lengths.size()) << c.fileSize;
        EXPECT_TRUE(transfer.complete());
        EXPECT_FALSE(transfer.error());
        uint64_t offset = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const WSMessageHeader h = headerOf(frames[i]);
            EXPECT_EQ(h.chunkLength, c.lengths[i]);
            EXPECT_EQ(h.status, i == 0 ? 1u : 0u);
            EXPECT_EQ(h.dataType, 2);
            EXPECT_EQ(h.priority, 0);
            EXPECT_EQ(h.totalSize, std::min(c.fileSize, c.asked));
            EXPECT_EQ(h.flags, flags::Response | flags::Chunked | flags::File | (i + 1 == frames.size() ? flags::Final : 0));
            for (uint32_t k = 0; k < h.chunkLength; ++k) {
                ASSERT_EQ(frames[i][HEADER_SIZE + k], testsupport::PatternSource::at(offset + k));
            }
            offset += h.chunkLength;
        }
    }
    testsupport::PatternSource closed(5);
    closed.close();
    WSFileTransfer transfer(WSFileTransfer::DirectionE::Upload);
    EXPECT_EQ(transfer.startUpload(1, closed, 5, 0, false, 1), zyl::ErrorE::FileNotOpen);
}
