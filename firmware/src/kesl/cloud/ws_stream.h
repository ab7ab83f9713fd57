#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/cloud/ws_message.h"
#include "zyl/error.h"

namespace zyl::stream {
class IStreamBase;
}

namespace kesl::ws {

// Cuts one payload into framed chunks.
class WSChunkedSender {
public:
    void prepare(uint32_t streamId, kesl::DataTypeE dataType, const uint8_t* data, size_t size, uint16_t flags,
                 uint8_t priority, bool finalise);
    void prepareJSON(uint32_t streamId, const nlohmann::json& document, uint16_t flags, uint8_t priority,
                     bool finalise);
    // The next frame (header and payload), or empty once every chunk was taken.
    std::vector<uint8_t> getNextChunk();
    uint32_t totalChunks() const { return m_totalChunks; }

private:
    uint32_t m_streamId = 0;
    uint8_t m_dataType = 0;
    uint16_t m_flags = 0;
    uint8_t m_priority = PRIORITY_JSON;
    std::vector<uint8_t> m_payload;
    uint32_t m_totalChunks = 0;
    uint32_t m_nextChunkIndex = 0;
    uint32_t m_sequence = 0;
    bool m_finalise = true;
};

// One incoming message, reassembled in sequence order. The JSON part is bounded by `maxJsonSize`
// (also the largest inflated size) and a binary tail by `maxBinarySize`; a message beyond these
// or beyond its announced totalSize fails.
class WSStream {
public:
    enum class StateE : uint8_t { New = 0, Receiving = 2, Complete = 4, Failed = 5 };

    struct BufferedChunk {
        std::vector<uint8_t> data;
        uint16_t flags = 0;
        uint8_t dataType = 0;
    };

    static constexpr uint32_t REORDER_WINDOW = 32;
    static constexpr uint64_t MAX_BUFFERED_BYTES = 16777216;
    static constexpr uint32_t DEFAULT_LIMIT = 16777216;
    static constexpr uint64_t DEFAULT_TIMEOUT_MS = 30000;

    explicit WSStream(uint32_t id, uint32_t maxJsonSize = DEFAULT_LIMIT, uint32_t maxBinarySize = 0);

    // Adds one chunk; true when the message is complete after it.
    bool processChunk(const WSMessageHeader& header, const uint8_t* payload);
    // Ok when complete, ConnectionError when failed, OperationTimedOut when the time passed first.
    zyl::ErrorE waitForCompletion(uint32_t timeoutMs);
    zyl::ErrorE getJSON(nlohmann::json& out);
    std::vector<uint8_t> getBinaryData();
    bool hasBinary();
    bool isTimedOut() const;

    uint32_t id() const { return m_id; }
    StateE state() const { return m_state.load(std::memory_order_acquire); }
    uint32_t status();
    void setTimeoutMs(uint64_t timeoutMs) { m_timeoutMs.store(timeoutMs); }
    // Fails an unfinished stream and wakes its waiters (the link went away).
    void abort();

private:
    void failLocked();
    void completeLocked();
    // False (and failed) when `length` more bytes of type `dataType` exceed a bound.
    bool admitLocked(uint32_t length, uint8_t dataType);
    void appendLocked(const uint8_t* data, size_t length, uint8_t dataType);
    void applyStatusLocked(uint32_t sequence, uint32_t status);

    const uint32_t m_id;
    const uint32_t m_maxJsonSize;
    const uint32_t m_maxBinarySize;
    std::atomic<StateE> m_state{StateE::New};
    uint32_t m_status = 0;
    uint32_t m_totalSize = 0;
    uint32_t m_totalChunks = 0;
    uint32_t m_chunksReceived = 0;
    uint32_t m_nextExpectedSequence = 0;
    std::vector<uint8_t> m_data;
    bool m_compressed = false;
    uint64_t m_jsonLength = 0;
    bool m_binaryStarted = false;
    uint64_t m_binaryStart = 0;
    uint8_t m_lastDataType = 0;
    std::map<uint32_t, BufferedChunk> m_reorder;
    uint64_t m_bufferedBytes = 0;
    std::set<uint32_t> m_seen;
    std::atomic<uint64_t> m_timeoutMs{DEFAULT_TIMEOUT_MS};
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// The streams of the responses the station awaits; routes each incoming frame.
class WSStreamManager {
public:
    using UnmatchedCallback = std::function<void(const WSMessageHeader&, const uint8_t* payload, size_t length)>;

    static constexpr size_t MAX_STREAMS = 256;

    std::shared_ptr<WSStream> createStream();
    std::shared_ptr<WSStream> getStream(uint32_t id);
    // One whole frame. Requests go to the unmatched callback whatever their id: a server request
    // is never taken for the answer to a station request.
    void processMessage(const uint8_t* data, size_t size);
    void setOnUnmatchedMessage(UnmatchedCallback callback);
    // Bounds of the streams created from now on.
    void setStreamLimit(uint32_t maxSize);
    void cleanupStreams();
    void clearAllStreams();
    size_t size();

private:
    std::shared_mutex m_lock;
    std::map<uint32_t, std::shared_ptr<WSStream>> m_streams;
    UnmatchedCallback m_onUnmatched;
    std::atomic<uint32_t> m_streamLimit{WSStream::DEFAULT_LIMIT};
};

// Frames of one file read from a stream.
class WSFileTransfer {
public:
    enum class DirectionE : uint32_t { Upload = 0, Download = 1 };

    explicit WSFileTransfer(DirectionE direction) : m_direction(direction) {}

    zyl::ErrorE startUpload(uint32_t streamId, zyl::stream::IStreamBase& source, uint64_t size,
                            uint32_t startSequence, bool isRequest, uint32_t status);
    // The next frame; empty when complete or in error. An empty file is one empty Final frame.
    std::vector<uint8_t> getNextUploadChunk();

    bool complete() const { return m_complete.load(); }
    bool error() const { return m_error.load(); }
    std::string errorMessage();

private:
    const DirectionE m_direction;
    uint32_t m_streamId = 0;
    std::atomic<bool> m_complete{false};
    std::atomic<bool> m_error{false};
    std::string m_errorMessage;
    uint64_t m_totalSize = 0;
    std::atomic<uint64_t> m_bytesTransferred{0};
    uint32_t m_totalChunks = 0;
    uint32_t m_chunksSent = 0;
    uint32_t m_sequence = 0;
    zyl::stream::IStreamBase* m_source = nullptr;
    bool m_isRequest = false;
    uint32_t m_status = 0;
    std::mutex m_mutex;
};

}  // namespace kesl::ws
