#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "kesl/coordination/coordination_messages.h"
#include "kesl/coordination/message_type.h"
#include "zyl/string.h"

namespace kesl::coordination {

// The messages of a point-to-point sync session. serialize() writes every payload key;
// deserialize() reads each present key and fails on a key of another kind.

// Initiator -> target: opens a session.
class SyncInitMessage : public CoordinationMessageBase {
public:
    SyncInitMessage() : CoordinationMessageBase(MessageTypeE::SYNC_INIT) {}
    nlohmann::json serialize() const override;
    // "data_types" is taken only when it is an array of strings; anything else leaves it empty.
    bool deserialize(nlohmann::json const& json) override;

    zyl::String authChallenge;  // base64 of 32 random bytes
    std::vector<SyncDataTypeE> dataTypes;
    bool includesFiles = false;
    uint32_t estimatedItems = 0;
    uint32_t estimatedFiles = 0;
    uint64_t estimatedTotalBytes = 0;
};

// Target -> initiator: the signed challenge, or why the target is not ready.
class SyncAuthResponseMessage : public CoordinationMessageBase {
public:
    SyncAuthResponseMessage() : CoordinationMessageBase(MessageTypeE::SYNC_AUTH_RESPONSE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    zyl::String signedChallenge;  // base64 signature over the decoded challenge bytes
    bool ready = false;
    zyl::String error;
};

// Initiator -> target: announces one item (a config data type or a media file).
class SyncDataHeaderMessage : public CoordinationMessageBase {
public:
    static constexpr uint8_t KIND_CONFIG = 0;
    static constexpr uint8_t KIND_FILE = 1;

    SyncDataHeaderMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_HEADER) {}
    nlohmann::json serialize() const override;
    // "kind": "file" gives a file, any other text a config item.
    bool deserialize(nlohmann::json const& json) override;

    uint8_t kind = KIND_CONFIG;
    SyncDataTypeE dataType = SyncDataTypeE::NONE;
    zyl::String filename;
    zyl::String mimeType;
    uint64_t totalSize = 0;  // characters of a config item, bytes of a file
    zyl::String checksum;    // lowercase hex SHA-256 of a file
    uint32_t totalChunks = 1;
    uint64_t syncVersion = 0;
};

// Initiator -> target: a config item's text, or base64 of up to 65536 bytes of a file.
class SyncDataChunkMessage : public CoordinationMessageBase {
public:
    SyncDataChunkMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_CHUNK) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint32_t chunkIndex = 0;
    zyl::String data;
    bool isLastChunk = false;
};

// Target -> initiator: one per chunk.
class SyncDataAckMessage : public CoordinationMessageBase {
public:
    SyncDataAckMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_ACK) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint32_t chunkIndex = 0;
    bool success = false;
    zyl::String error;
};

// Initiator -> target: after the last item.
class SyncCompleteMessage : public CoordinationMessageBase {
public:
    SyncCompleteMessage() : CoordinationMessageBase(MessageTypeE::SYNC_COMPLETE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    bool success = false;
    uint32_t itemsSynced = 0;
    uint32_t filesSynced = 0;
    uint64_t totalBytesSent = 0;
};

// The outcome of one config item on the target.
struct SyncDataTypeResult {
    nlohmann::json serialize() const;
    // False for a value that is not an object or a key of another kind.
    bool deserialize(nlohmann::json const& json);

    SyncDataTypeE dataType = SyncDataTypeE::NONE;
    bool success = false;
    zyl::String error;
};

// Target -> initiator: closes the session.
class SyncResultMessage : public CoordinationMessageBase {
public:
    SyncResultMessage() : CoordinationMessageBase(MessageTypeE::SYNC_RESULT) {}
    nlohmann::json serialize() const override;
    // Elements of "data_type_results" that do not parse are skipped; "failed_files" must be an
    // array of strings.
    bool deserialize(nlohmann::json const& json) override;

    bool success = false;
    zyl::String error;
    uint32_t itemsApplied = 0;
    uint32_t filesApplied = 0;
    uint64_t totalBytesReceived = 0;
    std::vector<SyncDataTypeResult> dataTypeResults;
    std::vector<zyl::String> failedFiles;
};

}  // namespace kesl::coordination
