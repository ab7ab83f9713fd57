#include "kesl/coordination/sync_session_messages.h"

#include <string>

#include "kesl/coordination/message_fields.h"

using json = nlohmann::json;

namespace kesl::coordination {

using fields::readBool;
using fields::readNarrow;
using fields::readNumber;
using fields::readRecords;
using fields::readText;
using fields::readTexts;
using fields::text;
using fields::writeRecords;
using fields::writeTexts;

namespace {

std::string typeText(SyncDataTypeE type) { return text(syncDataTypeToString(type)); }

// A data-type key: a string mapped through the type texts (unknown texts give none).
bool readDataType(json const& object, char const* key, SyncDataTypeE& out) {
    zyl::String value;
    if (object.find(key) == object.end()) return true;
    if (!readText(object, key, value)) return false;
    out = stringToSyncDataType(value);
    return true;
}

}  // namespace

json SyncInitMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["auth_challenge"] = text(authChallenge);
    json types = json::array();
    for (SyncDataTypeE type : dataTypes) types.push_back(typeText(type));
    out["data_types"] = std::move(types);
    out["includes_files"] = includesFiles;
    out["estimated_items"] = estimatedItems;
    out["estimated_files"] = estimatedFiles;
    out["estimated_total_bytes"] = estimatedTotalBytes;
    return out;
}

bool SyncInitMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    std::vector<zyl::String> types;
    if (!readTexts(in, "data_types", types)) return false;
    if (auto const it = in.find("data_types"); it != in.end() && it->is_array()) {
        dataTypes.clear();
        for (zyl::String const& type : types) dataTypes.push_back(stringToSyncDataType(type));
    }
    return readText(in, "auth_challenge", authChallenge) && readBool(in, "includes_files", includesFiles) &&
           readNarrow(in, "estimated_items", estimatedItems, &refusedKey) &&
           readNarrow(in, "estimated_files", estimatedFiles, &refusedKey) &&
           readNumber(in, "estimated_total_bytes", estimatedTotalBytes, false, &refusedKey);
}

json SyncAuthResponseMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["signed_challenge"] = text(signedChallenge);
    out["ready"] = ready;
    out["error"] = text(error);
    return out;
}

bool SyncAuthResponseMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readText(in, "signed_challenge", signedChallenge) && readBool(in, "ready", ready) &&
           readText(in, "error", error);
}

json SyncDataHeaderMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["kind"] = kind == KIND_CONFIG ? "config" : kind == KIND_FILE ? "file" : "unknown";
    out["data_type"] = typeText(dataType);
    out["filename"] = text(filename);
    out["mime_type"] = text(mimeType);
    out["total_size"] = totalSize;
    out["checksum"] = text(checksum);
    out["total_chunks"] = totalChunks;
    out["sync_version"] = syncVersion;
    return out;
}

bool SyncDataHeaderMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    zyl::String kindText;
    const bool hasKind = in.contains("kind");
    if (!readText(in, "kind", kindText)) return false;
    if (hasKind) kind = kindText == "file" ? KIND_FILE : KIND_CONFIG;
    return readDataType(in, "data_type", dataType) && readText(in, "filename", filename) &&
           readText(in, "mime_type", mimeType) &&
           readNumber(in, "total_size", totalSize, false, &refusedKey) &&
           readText(in, "checksum", checksum) && readNarrow(in, "total_chunks", totalChunks, &refusedKey) &&
           readNumber(in, "sync_version", syncVersion, false, &refusedKey);
}

json SyncDataChunkMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["chunk_index"] = chunkIndex;
    out["data"] = text(data);
    out["is_last_chunk"] = isLastChunk;
    return out;
}

bool SyncDataChunkMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readNarrow(in, "chunk_index", chunkIndex, &refusedKey) && readText(in, "data", data) &&
           readBool(in, "is_last_chunk", isLastChunk);
}

json SyncDataAckMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["chunk_index"] = chunkIndex;
    out["success"] = success;
    out["error"] = text(error);
    return out;
}

bool SyncDataAckMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readNarrow(in, "chunk_index", chunkIndex, &refusedKey) && readBool(in, "success", success) &&
           readText(in, "error", error);
}

json SyncCompleteMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["success"] = success;
    out["items_synced"] = itemsSynced;
    out["files_synced"] = filesSynced;
    out["total_bytes_sent"] = totalBytesSent;
    return out;
}

bool SyncCompleteMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readBool(in, "success", success) && readNarrow(in, "items_synced", itemsSynced, &refusedKey) &&
           readNarrow(in, "files_synced", filesSynced, &refusedKey) &&
           readNumber(in, "total_bytes_sent", totalBytesSent, false, &refusedKey);
}

json SyncDataTypeResult::serialize() const {
    json out = json::object();
    out["data_type"] = typeText(dataType);
    out["success"] = success;
    out["error"] = text(error);
    return out;
}

bool SyncDataTypeResult::deserialize(json const& in) {
    if (!in.is_object()) return false;
    return readDataType(in, "data_type", dataType) && readBool(in, "success", success) &&
           readText(in, "error", error);
}

json SyncResultMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["success"] = success;
    out["error"] = text(error);
    out["items_applied"] = itemsApplied;
    out["files_applied"] = filesApplied;
    out["total_bytes_received"] = totalBytesReceived;
    out["data_type_results"] = writeRecords(dataTypeResults);
    out["failed_files"] = writeTexts(failedFiles);
    return out;
}

bool SyncResultMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readBool(in, "success", success) || !readText(in, "error", error) ||
        !readNarrow(in, "items_applied", itemsApplied, &refusedKey) ||
        !readNarrow(in, "files_applied", filesApplied, &refusedKey) ||
        !readNumber(in, "total_bytes_received", totalBytesReceived, false, &refusedKey) ||
        !readTexts(in, "failed_files", failedFiles)) {
        return false;
    }
    readRecords(in, "data_type_results", dataTypeResults);
    return true;
}

}  // namespace kesl::coordination
