// Reassembly of incoming cloud messages and the routing of frames to their streams.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesl/cloud/ws_message.h"
#include "kesl/cloud/ws_stream.h"
#include "support/cloud_fixtures.h"

using namespace kesl::ws;
using State = WSStream::StateE;

namespace {

// One frame of a row. The defaults describe a plain JSON chunk that is not the last one, so a row
// spells out flags, data type or status just where it departs from that. The members are filled by
// position, so their order matters to the whole table.
struct Chunk {
    uint32_t sequence;
    std::string payload;
    uint16_t flags = flags::Chunked;
    uint8_t dataType = 1;
    uint32_t status = 0;
};

// One reassembly run with its expected end. The limits and the status come last and have defaults,
// so a row that needs a later one must also give those before it, as the row with status 53 does
// with 1024, 1024.
struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    uint32_t totalChunks;
    uint32_t totalSize;  // 0: the sum of the payloads
    State state;
    // Compared only when the expected state is Complete; in the other rows the text is there for
    // the reader.
    std::string data;  // the JSON part as text
    std::string binary;
    uint32_t maxJson = 1024;
    uint32_t maxBinary = 1024;
    uint32_t status = 0;
};

// Returns the deflated bytes in a std::string built from iterators, so zero bytes inside the
// packed data do not cut it short.
std::string compressed(const std::string& text) {
    const auto packed = compress::deflate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return std::string(packed.begin(), packed.end());
}

// 108 characters, nearly all of them one repeated letter, so the packed form is far smaller. The
// row on the inflated size relies on that: its limit lies 10 bytes above the packed size and must
// stay below 108.
const std::string kLong = "{\"k\":\"" + std::string(100, 'z') + "\"}";
constexpr uint16_t F = flags::Chunked | flags::Final;

}  // namespace

TEST(CloudStreams, ReassemblyTable) {
    const std::string packed = compressed(kLong);
    std::string corrupt = packed;
    // Flips four bits inside the packed data while its length stays right, so the failure has to
    // come from inflating and not from a size check.
    corrupt[10] = static_cast<char>(corrupt[10] ^ 0x55);
    // The two gap rows bracket the reordering window: after chunk 0, sequence 32 is held and the
    // stream goes on Receiving, while sequence 34 fails it. In the size row 5 bytes are announced
    // and 5 + 2 arrive; in the JSON limit row 5 + 6 = 11 bytes meet a limit of 8.
    const Case cases[] = {
        {"in order", {{0, "{\"a\":"}, {1, "1,"}, {2, "\"b\":2}", F}}, 3, 0, State::Complete, "{\"a\":1,\"b\":2}", ""},
        {"reversed tail", {{0, "{\"a\":"}, {2, "\"b\":2}", F}, {1, "1,"}}, 3, 0, State::Complete, "{\"a\":1,\"b\":2}", ""},
        {"all reversed", {{2, "\"b\":2}", F}, {1, "1,"}, {0, "{\"a\":"}}, 3, 0, State::Complete, "{\"a\":1,\"b\":2}", ""},
        {"duplicate skipped", {{0, "{\"a\":"}, {0, "{\"a\":"}, {1, "1}", F}}, 2, 0, State::Complete, "{\"a\":1}", ""},
        {"gap of 32 buffered", {{0, "["}, {32, "]"}}, 40, 0, State::Receiving, "[", ""},
        {"gap of 33 fails", {{0, "["}, {34, "]"}}, 40, 0, State::Failed, "", ""},
        {"totalChunks 0 ends on Final only", {{0, "{}"}}, 0, 0, State::Receiving, "", ""},
        {"totalChunks 0 with Final", {{0, "{\"a\":"}, {1, "1}", F}}, 0, 0, State::Complete, "{\"a\":1}", ""},
        {"compressed", {{0, packed, F | flags::Compressed}}, 1, 0, State::Complete, kLong, ""},
        {"corrupt deflate fails", {{0, corrupt, F | flags::Compressed}}, 1, 0, State::Failed, "", ""},
        {"JSON then binary",
         {{0, "{\"f\":1}"}, {1, "BIN", flags::Chunked, 2}, {2, "ARY", F, 2}}, 3, 0, State::Complete, "{\"f\":1}", "BINARY"},
        {"status of the first chunk", {{0, "{}", flags::Chunked, 1, 53}, {1, " ", F, 1, 9}}, 2, 0, State::Complete, "{} ", "",
         1024, 1024, 53},
        {"beyond the announced size", {{0, "{\"a\":"}, {1, "1}", F}}, 2, 5, State::Failed, "", ""},
        {"announced size over the limit", {{0, "{}", F}}, 1, 5000, State::Failed, "", "", 1024, 1024},
        {"JSON over its limit", {{0, "{\"a\":"}, {1, "12345}", F}}, 2, 0, State::Failed, "", "", 8},
        {"binary over its limit", {{0, "{}"}, {1, "12345", F, 2}}, 2, 0, State::Failed, "", "", 1024, 4},
        {"inflated size over the limit", {{0, packed, F | flags::Compressed}}, 1, 0, State::Failed, "", "",
         static_cast<uint32_t>(packed.size() + 10)},
        {"empty payload", {{0, "", F}}, 1, 0, State::Complete, "", ""},
    };
    for (const Case& c : cases) {
        uint32_t total = c.totalSize;
        // Counts a repeated sequence once, because the announced size covers the message and not
        // the traffic. In the duplicate row the payloads are 5, 5 and 2 bytes, and the total is 7.
        if (total == 0) {
            std::set<uint32_t> counted;
            for (const Chunk& chunk : c.chunks) {
                if (counted.insert(chunk.sequence).second) total += static_cast<uint32_t>(chunk.payload.size());
            }
        }
        WSStream stream(5, c.maxJson, c.maxBinary);
        for (const Chunk& chunk : c.chunks) {
            WSMessageHeader header;
            header.streamId = 5;
            header.sequence = chunk.sequence;
            header.totalChunks = c.totalChunks;
            header.totalSize = total;
            header.chunkLength = static_cast<uint32_t>(chunk.payload.size());
            header.flags = chunk.flags;
            header.dataType = chunk.dataType;
            header.status = chunk.status;
            // The call gets a bare pointer, so the payload's length travels in the header's
            // chunkLength. Chunks after a failure are still fed in; the state is looked at once,
            // after the last one.
            stream.processChunk(header, reinterpret_cast<const uint8_t*>(chunk.payload.data()));
        }
        EXPECT_EQ(stream.state(), c.state) << c.name;
        if (c.state != State::Complete) continue;
        nlohmann::json document;
        // An empty JSON part reads as an empty object with Ok. It needs its own branch because
        // json::parse throws on empty text.
        if (c.data.empty()) {
            ASSERT_EQ(stream.getJSON(document), zyl::ErrorE::Ok) << c.name;
            EXPECT_EQ(document, nlohmann::json::object()) << c.name;
        } else {
            ASSERT_EQ(stream.getJSON(document), zyl::ErrorE::Ok) << c.name;
            EXPECT_EQ(document, nlohmann::json::parse(c.data)) << c.name;
        }
        const std::vector<uint8_t> binary = stream.getBinaryData();
        EXPECT_EQ(std::string(binary.begin(), binary.end()), c.binary) << c.name;
        // The first chunk's status stands for the message: 53 is kept although the second chunk
        // carries 9.
        EXPECT_EQ(stream.status(), c.status) << c.name;
    }
}

TEST(CloudStreams, WaitEndsOnCompletionFailureOrTimeout) {
    WSStream stream(3);
    EXPECT_EQ(stream.waitForCompletion(20), zyl::ErrorE::OperationTimedOut);
    // Reading the JSON before completion is refused with InvalidState. The temporary document
    // lives until the end of the full expression, so the reference stays valid during the call.
    EXPECT_EQ(stream.getJSON(*std::make_unique<nlohmann::json>()), zyl::ErrorE::InvalidState);
    // Feeds a whole frame from another thread: the header is read back from the frame's bytes and
    // the payload starts HEADER_SIZE after them.
    std::thread feeder([&stream] {
        const auto frame = testsupport::cloudFrame([] {
            WSMessageHeader h;
            h.streamId = 3;
            h.totalChunks = 1;
            h.totalSize = 2;
            h.flags = F;
            h.dataType = 1;
            return h;
        }(), "{}");
        WSMessageHeader header;
        util::deserializeHeader(frame.data(), header);
        stream.processChunk(header, frame.data() + HEADER_SIZE);
    });
    // The large limit is only an upper bound. The result is Ok whether the chunk arrives before or
    // during the wait, so the test does not depend on thread timing.
    EXPECT_EQ(stream.waitForCompletion(20000), zyl::ErrorE::Ok);
    feeder.join();

    WSStream failing(4);
    std::thread aborter([&failing] { failing.abort(); });
    // An abort ends the wait with ConnectionError, which callers can tell from a wait that ran
    // out.
    EXPECT_EQ(failing.waitForCompletion(20000), zyl::ErrorE::ConnectionError);
    aborter.join();
}

TEST(CloudStreams, ManagerRoutesResponsesToStreamsAndRequestsToTheIncomingPath) {
    WSStreamManager manager;
    std::vector<std::pair<uint32_t, uint16_t>> unmatched;
    manager.setOnUnmatchedMessage([&unmatched](const WSMessageHeader& header, const uint8_t*, size_t) {
        unmatched.emplace_back(header.streamId, header.flags);
    });
    std::shared_ptr<WSStream> first = manager.createStream();
    std::shared_ptr<WSStream> second = manager.createStream();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id(), first->id() + 1);

    // Builds a message of one final chunk, so a single accepted frame takes a stream from New to
    // Complete. The cast is needed because the bitwise or yields an int.
    const auto frame = [](uint32_t id, uint16_t extra, const std::string& payload) {
        WSMessageHeader h;
        h.streamId = id;
        h.totalChunks = 1;
        h.totalSize = static_cast<uint32_t>(payload.size());
        h.flags = static_cast<uint16_t>(F | extra);
        h.dataType = 1;
        return testsupport::cloudFrame(h, payload);
    };
    // A server request whose id matches a station stream still waiting is not taken as its answer.
    const auto request = frame(first->id(), flags::Request, "{\"cmd\":\"x\"}");
    manager.processMessage(request.data(), request.size());
    EXPECT_EQ(first->state(), State::New);
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0].first, first->id());

    const auto response = frame(first->id(), flags::Response, "{\"ok\":1}");
    manager.processMessage(response.data(), response.size());
    EXPECT_EQ(first->state(), State::Complete);
    // No stream has this id, so the response goes to the callback and becomes the second unmatched
    // entry.
    const auto stray = frame(999999, flags::Response, "{}");
    manager.processMessage(stray.data(), stray.size());
    EXPECT_EQ(unmatched.size(), 2u);

    // Short frames, bad CRCs and short payloads touch nothing.
    std::vector<uint8_t> bad = frame(second->id(), flags::Response, "{}");
    // Three broken frames, each with one defect: a whole frame passed with too short a length,
    // then one flipped bit under an unchanged checksum, then a good frame missing its last byte.
    // The flip comes after the first call so that the defects do not mix.
    manager.processMessage(bad.data(), 39);
    bad[5] ^= 1;
    manager.processMessage(bad.data(), bad.size());
    const auto whole = frame(second->id(), flags::Response, "{}");
    manager.processMessage(whole.data(), whole.size() - 1);
    EXPECT_EQ(second->state(), State::New);
    EXPECT_EQ(unmatched.size(), 2u);

    // Drops the completed first stream and keeps the second, which still waits for its answer.
    manager.cleanupStreams();
    EXPECT_EQ(manager.size(), 1u);
    while (manager.size() < WSStreamManager::MAX_STREAMS) ASSERT_TRUE(manager.createStream());
    EXPECT_FALSE(manager.createStream());
    // A zero timeout expires the second stream at once. The streams made to fill the table keep
    // their own timeout, so cleanup removes exactly one.
    second->setTimeoutMs(0);
    manager.cleanupStreams();
    EXPECT_EQ(manager.size(), WSStreamManager::MAX_STREAMS - 1);
}
