#include "kesl/cloud/ws_stream.h"

#include <algorithm>
#include <cinttypes>
#include <nlohmann/json.hpp>

#include "kesl/cloud/wire_log.h"
#include "zyl/stream.h"

namespace kesl::ws {

using kesl::wire::LogLevel;
using kesl::wire::logMessage;

namespace {

std::chrono::steady_clock::rep nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::vector<uint8_t> frame(const WSMessageHeader& header, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> out(HEADER_SIZE + length);
    util::serializeHeader(header, out.data());
    if (length > 0) std::copy(payload, payload + length, out.begin() + HEADER_SIZE);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WSChunkedSender

void WSChunkedSender::prepare(uint32_t streamId, kesl::DataTypeE dataType, const uint8_t* data, size_t size,
                              uint16_t flags, uint8_t priority, bool finalise) {
    m_streamId = streamId;
    m_dataType = static_cast<uint8_t>(dataType);
    m_flags = flags;
    m_priority = priority;
    m_finalise = finalise;
    m_nextChunkIndex = 0;
    m_sequence = 0;
    m_payload.clear();
    if (size > 0xFFFFFFFFu) {
        logMessage(LogLevel::Error, "Data size %zu exceeds uint32_t maximum", size);
        m_totalChunks = 0;
        return;
    }
    if (finalise && dataType == kesl::DataTypeE::Json && size >= 64) {
        std::vector<uint8_t> packed = compress::deflate(data, size);
        if (!packed.empty()) {
            m_payload = std::move(packed);
            m_flags |= flags::Compressed;
        }
    }
    if (!(m_flags & flags::Compressed) && size > 0) m_payload.assign(data, data + size);
    m_totalChunks = util::calculateChunkCount(static_cast<uint32_t>(m_payload.size()));
}

void WSChunkedSender::prepareJSON(uint32_t streamId, const nlohmann::json& document, uint16_t flags,
                                  uint8_t priority, bool finalise) {
    const std::string text = document.dump();
    prepare(streamId, kesl::DataTypeE::Json, reinterpret_cast<const uint8_t*>(text.data()), text.size(), flags,
            priority, finalise);
}

std::vector<uint8_t> WSChunkedSender::getNextChunk() {
    if (m_nextChunkIndex >= m_totalChunks) return {};
    const size_t offset = size_t(m_nextChunkIndex) * CHUNK_SIZE;
    const size_t length = std::min<size_t>(CHUNK_SIZE, m_payload.size() - std::min(offset, m_payload.size()));
    WSMessageHeader header;
    header.streamId = m_streamId;
    header.sequence = m_sequence;
    header.totalChunks = m_finalise ? m_totalChunks : 0;
    header.chunkIndex = m_nextChunkIndex;
    header.chunkLength = static_cast<uint32_t>(length);
    header.totalSize = static_cast<uint32_t>(m_payload.size());
    header.flags = static_cast<uint16_t>(m_flags | flags::Chunked);
    if (m_finalise && m_nextChunkIndex + 1 >= m_totalChunks) header.flags |= flags::Final;
    header.dataType = m_dataType;
    header.priority = m_priority;
    ++m_nextChunkIndex;
    ++m_sequence;
    return frame(header, m_payload.data() + offset, length);
}

// ---------------------------------------------------------------------------------------------
// WSStream

WSStream::WSStream(uint32_t id, uint32_t maxJsonSize, uint32_t maxBinarySize)
    : m_id(id), m_maxJsonSize(maxJsonSize), m_maxBinarySize(maxBinarySize), m_lastActivity(nowTicks()) {}

void WSStream::failLocked() {
    m_state.store(StateE::Failed, std::memory_order_release);
    m_reorder.clear();
    m_bufferedBytes = 0;
    m_cond.notify_all();
}

void WSStream::completeLocked() {
    if (m_compressed && !m_data.empty()) {
        std::vector<uint8_t> inflated = compress::inflate(m_data.data(), m_data.size(), m_maxJsonSize);
        if (inflated.empty()) {
            logMessage(LogLevel::Error, "Stream %u: decompression failed", m_id);
            failLocked();
            return;
        }
        m_data = std::move(inflated);
    }
    m_compressed = false;
    m_state.store(StateE::Complete, std::memory_order_release);
    m_cond.notify_all();
}

void WSStream::abort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (state() != StateE::Complete && state() != StateE::Failed) failLocked();
}

bool WSStream::admitLocked(uint32_t length, uint8_t dataType) {
    const uint64_t after = uint64_t(m_data.size()) + m_bufferedBytes + length;
    if (after > m_totalSize) {
        logMessage(LogLevel::Error, "Stream %u: %" PRIu64 " bytes exceed the announced size %u", m_id, after,
                   m_totalSize);
        failLocked();
        return false;
    }
    const bool binary = m_binaryStarted || dataType == static_cast<uint8_t>(kesl::DataTypeE::Binary);
    const uint64_t start = m_binaryStarted ? m_binaryStart : m_data.size();
    const uint64_t part = binary ? uint64_t(m_data.size()) + length - start : uint64_t(m_data.size()) + length;
    const uint32_t limit = binary ? m_maxBinarySize : m_maxJsonSize;
    if (part > limit) {
        logMessage(LogLevel::Error, "Stream %u: %s part of %" PRIu64 " bytes exceeds the limit of %u bytes", m_id,
                   binary ? "binary" : "JSON", part, limit);
        failLocked();
        return false;
    }
    return true;
}

void WSStream::appendLocked(const uint8_t* data, size_t length, uint8_t dataType) {
    const uint8_t binaryType = static_cast<uint8_t>(kesl::DataTypeE::Binary);
    if (dataType == binaryType && !m_binaryStarted) {
        m_binaryStarted = true;
        m_binaryStart = m_data.size();
        if (m_lastDataType == static_cast<uint8_t>(kesl::DataTypeE::Json)) {
            m_jsonLength = m_data.size();
            logMessage(LogLevel::Debug, "Stream %u: Detected JSON->Binary transition at offset %zu", m_id,
                       m_data.size());
        }
    }
    m_lastDataType = dataType;
    if (length > 0) m_data.insert(m_data.end(), data, data + length);
}

void WSStream::applyStatusLocked(uint32_t sequence, uint32_t status) {
    if (sequence == 0) {
        m_status = status;
    } else if (status != 0 && m_status == 0) {
        m_status = status;
    }
}

bool WSStream::processChunk(const WSMessageHeader& header, const uint8_t* payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StateE state = m_state.load(std::memory_order_acquire);
    if (state == StateE::Complete || state == StateE::Failed) return false;
    if (header.streamId != m_id) {
        logMessage(LogLevel::Error, "Stream ID mismatch: expected %u got %u", m_id, header.streamId);
        return false;
    }
    m_lastActivity.store(nowTicks());
    if (state == StateE::New) {
        m_state.store(StateE::Receiving, std::memory_order_release);
        m_totalSize = header.totalSize;
        m_totalChunks = header.totalChunks;
        m_compressed = (header.flags & flags::Compressed) != 0;
        const uint64_t cap = uint64_t(m_maxJsonSize) + m_maxBinarySize;
        if (m_totalSize > cap) {
            logMessage(LogLevel::Error, "Stream %u: announced size %u exceeds the limit of %" PRIu64 " bytes", m_id,
                       m_totalSize, cap);
            failLocked();
            return false;
        }
        // Within the limit, and never more up front than a large message needs to start.
        m_data.reserve(std::min<uint64_t>(m_totalSize, MAX_BUFFERED_BYTES));
    }
    if (m_seen.count(header.sequence) != 0) {
        logMessage(LogLevel::Debug, "Stream %u: Skipping duplicate sequence %u", m_id, header.sequence);
        return false;
    }
    if (header.sequence == m_nextExpectedSequence) {
        if (!admitLocked(header.chunkLength, header.dataType)) return false;
        appendLocked(payload, header.chunkLength, header.dataType);
        m_seen.insert(header.sequence);
        ++m_chunksReceived;
        m_nextExpectedSequence = header.sequence + 1;
        applyStatusLocked(header.sequence, header.status);
        bool finalSeen = (header.flags & flags::Final) != 0;
        for (auto it = m_reorder.find(m_nextExpectedSequence); it != m_reorder.end();
             it = m_reorder.find(m_nextExpectedSequence)) {
            BufferedChunk chunk = std::move(it->second);
            m_reorder.erase(it);
            m_bufferedBytes -= chunk.data.size();
            const bool last = (chunk.flags & flags::Final) != 0;
            logMessage(LogLevel::Debug, "Stream %u: Processing buffered chunk %u%s", m_id, m_nextExpectedSequence,
                       last ? " (Final)" : "");
            appendLocked(chunk.data.data(), chunk.data.size(), chunk.dataType);
            ++m_nextExpectedSequence;
            if (last) {
                finalSeen = true;
                break;
            }
        }
        if ((m_totalChunks != 0 && m_chunksReceived >= m_totalChunks) || finalSeen) {
            completeLocked();
            return m_state.load() == StateE::Complete;
        }
        return false;
    }
    if (header.sequence > m_nextExpectedSequence + REORDER_WINDOW) {
        logMessage(LogLevel::Error, "Stream %u: Sequence gap too large (%u > %u + %u), aborting", m_id,
                   header.sequence, m_nextExpectedSequence, REORDER_WINDOW);
        failLocked();
        return false;
    }
    if (m_reorder.size() >= REORDER_WINDOW || header.sequence < m_nextExpectedSequence ||
        m_bufferedBytes + header.chunkLength > MAX_BUFFERED_BYTES) {
        return false;
    }
    if (!admitLocked(header.chunkLength, m_binaryStarted ? static_cast<uint8_t>(kesl::DataTypeE::Binary) : 0)) {
        return false;
    }
    logMessage(LogLevel::Debug, "Stream %u: Buffering out-of-order chunk %u (expected %u)", m_id, header.sequence,
               m_nextExpectedSequence);
    BufferedChunk& chunk = m_reorder[header.sequence];
    chunk.data.assign(payload, payload + header.chunkLength);
    chunk.flags = header.flags;
    chunk.dataType = header.dataType;
    m_bufferedBytes += header.chunkLength;
    m_seen.insert(header.sequence);
    ++m_chunksReceived;
    applyStatusLocked(header.sequence, header.status);
    return false;
}

zyl::ErrorE WSStream::waitForCompletion(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto done = [this] {
        const StateE state = m_state.load(std::memory_order_acquire);
        return state == StateE::Complete || state == StateE::Failed;
    };
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    switch (m_state.load(std::memory_order_acquire)) {
        case StateE::Complete:
            return zyl::ErrorE::Ok;
        case StateE::Failed:
            return zyl::ErrorE::ConnectionError;
        default:
            return zyl::ErrorE::OperationTimedOut;
    }
}

zyl::ErrorE WSStream::getJSON(nlohmann::json& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.load() != StateE::Complete) return zyl::ErrorE::InvalidState;
    if (m_data.empty()) {
        out = nlohmann::json::object();
        return zyl::ErrorE::Ok;
    }
    const size_t length = m_jsonLength != 0 ? static_cast<size_t>(m_jsonLength) : m_data.size();
    try {
        out = nlohmann::json::parse(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(length));
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, "Stream %u: JSON parse error: %s", m_id, e.what());
        return zyl::ErrorE::FormatError;
    }
    return zyl::ErrorE::Ok;
}

std::vector<uint8_t> WSStream::getBinaryData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_jsonLength == 0 || m_jsonLength > m_data.size()) return {};
    return std::vector<uint8_t>(m_data.begin() + static_cast<std::ptrdiff_t>(m_jsonLength), m_data.end());
}

bool WSStream::hasBinary() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jsonLength != 0 && m_jsonLength <= m_data.size();
}

uint32_t WSStream::status() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

bool WSStream::isTimedOut() const {
    if (state() == StateE::Complete) return false;
    const auto idle = std::chrono::steady_clock::duration(nowTicks() - m_lastActivity.load());
    return idle >= std::chrono::milliseconds(m_timeoutMs.load());
}

// ---------------------------------------------------------------------------------------------
// WSStreamManager

std::shared_ptr<WSStream> WSStreamManager::createStream() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (m_streams.size() >= MAX_STREAMS) {
        logMessage(LogLevel::Error, "Maximum concurrent streams reached (%u)", static_cast<unsigned>(MAX_STREAMS));
        return {};
    }
    const uint32_t id = util::generateStreamId();
    auto stream = std::make_shared<WSStream>(id, m_streamLimit.load(), 0);
    m_streams[id] = stream;
    return stream;
}

std::shared_ptr<WSStream> WSStreamManager::getStream(uint32_t id) {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

void WSStreamManager::processMessage(const uint8_t* data, size_t size) {
    if (size < HEADER_SIZE) {
        logMessage(LogLevel::Error, "Message too small for header");
        return;
    }
    WSMessageHeader header;
    if (!util::deserializeHeader(data, header)) {
        logMessage(LogLevel::Error, "Invalid message header CRC");
        return;
    }
    if (size - HEADER_SIZE < header.chunkLength) {
        logMessage(LogLevel::Error, "Payload size mismatch");
        return;
    }
    const uint8_t* payload = data + HEADER_SIZE;
    if (!(header.flags & flags::Request)) {
        if (std::shared_ptr<WSStream> stream = getStream(header.streamId)) {
            stream->processChunk(header, payload);
            return;
        }
    }
    UnmatchedCallback callback;
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        callback = m_onUnmatched;
    }
    if (callback) {
        callback(header, payload, header.chunkLength);
    } else {
        logMessage(LogLevel::Debug, "Received message for unknown stream %u", header.streamId);
    }
}

void WSStreamManager::setOnUnmatchedMessage(UnmatchedCallback callback) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_onUnmatched = std::move(callback);
}

void WSStreamManager::setStreamLimit(uint32_t maxSize) { m_streamLimit.store(maxSize); }

void WSStreamManager::cleanupStreams() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        const bool done = it->second->state() == WSStream::StateE::Complete;
        if (done || it->second->isTimedOut()) {
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
}

void WSStreamManager::clearAllStreams() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_streams.clear();
}

size_t WSStreamManager::size() {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_streams.size();
}

// ---------------------------------------------------------------------------------------------
// WSFileTransfer

zyl::ErrorE WSFileTransfer::startUpload(uint32_t streamId, zyl::stream::IStreamBase& source, uint64_t size,
                                        uint32_t startSequence, bool isRequest, uint32_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_direction != DirectionE::Upload) return zyl::ErrorE::InvalidState;
    if (!source.isOpen()) return zyl::ErrorE::FileNotOpen;
    m_isRequest = isRequest;
    m_streamId = streamId;
    m_source = &source;
    m_status = status;
    m_totalSize = std::min(size, source.size());
    if (m_totalSize > 0xFFFFFFFFu) {
        m_error = true;
        m_errorMessage = "File size exceeds uint32_t maximum";
        return zyl::ErrorE::InvalidArgument;
    }
    m_totalChunks = util::calculateChunkCount(static_cast<uint32_t>(m_totalSize));
    m_chunksSent = 0;
    m_sequence = startSequence;
    m_bytesTransferred = 0;
    m_complete = false;
    m_error = false;
    return zyl::ErrorE::Ok;
}

std::vector<uint8_t> WSFileTransfer::getNextUploadChunk() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_complete || m_error) return {};
    if (m_direction != DirectionE::Upload || m_source == nullptr || !m_source->isOpen()) {
        m_error = true;
        m_errorMessage = "Invalid upload state";
        return {};
    }
    const uint64_t remaining = m_totalSize - m_bytesTransferred;
    std::vector<uint8_t> buffer;
    size_t got = 0;
    if (remaining == 0) {
        // An empty file is still answered: one empty Final frame.
        if (m_totalSize != 0 || m_chunksSent != 0) {
            m_complete = true;
            return {};
        }
    } else {
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(remaining, CHUNK_SIZE)));
        got = m_source->read(buffer.data(), buffer.size());
        if (got == 0) {
            m_complete = true;
            return {};
        }
    }
    WSMessageHeader header;
    header.streamId = m_streamId;
    header.sequence = m_sequence;
    header.totalChunks = m_totalChunks;
    header.chunkIndex = m_chunksSent;
    header.chunkLength = static_cast<uint32_t>(got);
    header.totalSize = static_cast<uint32_t>(m_totalSize);
    header.flags = static_cast<uint16_t>((m_isRequest ? flags::Request : flags::Response) | flags::Chunked |
                                         flags::File);
    if (remaining <= CHUNK_SIZE) header.flags |= flags::Final;
    header.dataType = static_cast<uint8_t>(kesl::DataTypeE::Binary);
    header.priority = PRIORITY_FILE;
    header.status = m_chunksSent == 0 ? m_status : 0;
    m_bytesTransferred += got;
    ++m_chunksSent;
    ++m_sequence;
    if (remaining <= CHUNK_SIZE) m_complete = true;
    return frame(header, buffer.data(), got);
}

std::string WSFileTransfer::errorMessage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorMessage;
}

}  // namespace kesl::ws
