// Frames from the cloud link. The input is a run of frames, each 36 header bytes (the CRC is
// computed here, so that the fields get past it), a 16-bit big-endian payload length and that
// many payload bytes, fed to a stream manager awaiting three answers: no frame breaks it, a
// stream holds no more than its bounds, and a complete stream's parts stay inside its data.
// The raw input is also taken as one frame, as a header to decode and encode again, and as a
// compressed payload that must inflate within its limit and survive a round trip; a JSON text
// made of the input crosses the sender and a stream unchanged.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kesl/cloud/ws_message.h"
#include "kesl/cloud/ws_stream.h"

namespace {

using kesl::ws::WSMessageHeader;
using kesl::ws::WSStream;
using kesl::ws::WSStreamManager;

constexpr uint32_t kLimit = 8192;

uint32_t get32(const uint8_t* in) {
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// The fields of 36 header bytes as the wire carries them.
WSMessageHeader fields(const uint8_t* in) {
    WSMessageHeader header;
    header.version = get32(in);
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
    return header;
}

void checkStream(WSStream& stream) {
    if (stream.state() != WSStream::StateE::Complete) return;
    nlohmann::json document;
    stream.getJSON(document);
    const std::vector<uint8_t> binary = stream.getBinaryData();
    kesl::fuzz::check(binary.size() <= 2 * size_t(kLimit), "binary part beyond the stream's bounds");
    kesl::fuzz::check(stream.hasBinary() || binary.empty(), "binary part of a stream without one");
}

void frames(const uint8_t* data, size_t size) {
    WSStreamManager manager;
    manager.setStreamLimit(kLimit);
    size_t unmatched = 0;
    manager.setOnUnmatchedMessage([&](const WSMessageHeader& header, const uint8_t*, size_t length) {
        kesl::fuzz::check(length == header.chunkLength, "unmatched frame with another length than announced");
        ++unmatched;
    });
    std::vector<std::shared_ptr<WSStream>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(manager.createStream());

    size_t offset = 0;
    while (size - offset >= 38) {
        WSMessageHeader header = fields(data + offset);
        const size_t announced = (size_t(data[offset + 36]) << 8) | data[offset + 37];
        offset += 38;
        const size_t length = std::min(announced, size - offset);
        // Most frames answer one of the awaited streams; the rest carry their own id.
        if (header.streamId % 4 != 3) header.streamId = streams[header.streamId % 4 % 3]->id();
        std::vector<uint8_t> frame(kesl::ws::HEADER_SIZE + length);
        kesl::ws::util::serializeHeader(header, frame.data());
        std::copy(data + offset, data + offset + length, frame.begin() + kesl::ws::HEADER_SIZE);
        offset += length;
        manager.processMessage(frame.data(), frame.size());
    }
    manager.processMessage(data, size);
    for (const auto& stream : streams) checkStream(*stream);
    manager.cleanupStreams();
    kesl::fuzz::check(manager.size() <= streams.size(), "streams appeared from frames");
}

void header(const uint8_t* data, size_t size) {
    if (size < kesl::ws::HEADER_SIZE) return;
    WSMessageHeader decoded;
    if (!kesl::ws::util::deserializeHeader(data, decoded)) return;
    uint8_t again[kesl::ws::HEADER_SIZE];
    kesl::ws::util::serializeHeader(decoded, again);
    kesl::fuzz::check(std::equal(again, again + sizeof again, data), "header changed on the round trip");
}

void compressed(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> inflated = kesl::ws::compress::inflate(data, size, kLimit);
    kesl::fuzz::check(inflated.size() <= kLimit, "inflated beyond the limit");
    if (inflated.empty()) return;
    const std::vector<uint8_t> packed = kesl::ws::compress::deflate(inflated.data(), inflated.size());
    if (packed.empty()) return;
    kesl::fuzz::check(kesl::ws::compress::inflate(packed.data(), packed.size(), kLimit) == inflated,
                      "compressed payload changed on the round trip");
}

void sent(const uint8_t* data, size_t size) {
    // Bytes as code points keep the text valid UTF-8 whatever the input.
    std::string utf8;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte < 0x80) {
            utf8.push_back(char(byte));
        } else {
            utf8.push_back(char(0xC0 | (byte >> 6)));
            utf8.push_back(char(0x80 | (byte & 0x3F)));
        }
    }
    nlohmann::json document = nlohmann::json::object();
    document["text"] = utf8;
    WSStreamManager manager;
    manager.setStreamLimit(4 * kLimit);
    std::shared_ptr<WSStream> stream = manager.createStream();
    kesl::ws::WSChunkedSender sender;
    sender.prepareJSON(stream->id(), document, kesl::ws::flags::Response, kesl::ws::PRIORITY_JSON, true);
    for (std::vector<uint8_t> frame = sender.getNextChunk(); !frame.empty(); frame = sender.getNextChunk()) {
        manager.processMessage(frame.data(), frame.size());
    }
    nlohmann::json received;
    kesl::fuzz::check(stream->getJSON(received) == zyl::ErrorE::Ok, "sent JSON did not arrive");
    kesl::fuzz::check(received == document, "sent JSON changed on the way:", document.dump());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    frames(data, size);
    header(data, size);
    compressed(data, size);
    sent(data, size);
    return 0;
}
