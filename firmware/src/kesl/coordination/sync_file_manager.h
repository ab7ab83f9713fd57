#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zyl/string.h"

namespace kesl::coordination {

// One media file offered to peers.
struct SyncFileInfo {
    zyl::String path;
    zyl::String fileName;
    zyl::String mimeType;
    uint64_t size = 0;
    zyl::String checksum;           // lowercase hex SHA-256; empty when it could not be computed
    uint64_t modificationTime = 0;  // ms of the file-system clock
};

// The file side of a sync session: the media directory, its listing, chunked reading, and
// the receiving write. A received file goes into a temporary file of a private folder inside
// the media directory (created O_EXCL|O_NOFOLLOW), is hashed while it is written, and only
// replaces the file of its name when its SHA-256 matches the one announced.
//
// One file is open for reading and one for writing at a time; the lock guards both.
class SyncFileManager {
public:
    static constexpr uint64_t CHUNK_BYTES = 65536;
    // Folder of the temporary files, inside the media directory.
    static constexpr char const* STAGING_FOLDER = ".sync-staging";

    struct Limits {
        uint64_t maxFileBytes = 256ull << 20;
        // Space that must stay free on the media file system after a file is written.
        uint64_t freeSpaceReserveBytes = 16ull << 20;
    };

    SyncFileManager();
    ~SyncFileManager();
    SyncFileManager(SyncFileManager const&) = delete;
    SyncFileManager& operator=(SyncFileManager const&) = delete;

    void setMediaDirectory(zyl::String const& directory);
    zyl::String mediaDirectory() const;
    void setLimits(Limits const& limits);
    bool ensureMediaDirectoryExists();

    // The regular files of the media directory (one level, links followed), checksums included.
    std::vector<SyncFileInfo> getFilesForSync();

    static zyl::String getMimeTypeFromFilename(zyl::String const& name);
    // 64 lowercase hex characters, or empty when the file cannot be read.
    static zyl::String calculateChecksum(zyl::String const& path);
    // SHA-256 of no data.
    static zyl::String emptyChecksum();
    static zyl::String encodeBase64(std::vector<uint8_t> const& bytes);
    // Empty for text that is not base64 (the sender's checksum then fails the file).
    static std::vector<uint8_t> decodeBase64(zyl::String const& text);
    // A name that can be written into the media directory: not empty, not "." or "..", no
    // "/" or NUL, at most 255 bytes, not the staging folder.
    static bool isBareFileName(zyl::String const& name);
    static bool isSha256Hex(zyl::String const& text);

    // Reading.
    bool openFileForReading(zyl::String const& path);
    std::vector<uint8_t> readChunk(uint64_t maximum);
    // At the end once every byte of the size taken at open was handed out.
    bool isEOF() const;
    void closeReadFile();

    // Writing. startFileWrite refuses a name that is not bare, a checksum that is not 64 hex
    // characters, a size above the file cap, and a size the media file system has no room for.
    bool startFileWrite(zyl::String const& name, zyl::String const& expectedChecksum, uint64_t expectedSize);
    // Refuses bytes beyond the announced size.
    bool writeChunk(std::vector<uint8_t> const& bytes);
    bool writeChunkBase64(zyl::String const& text);
    // Checks the running SHA-256 and moves the file into place; on any failure the temporary
    // file is removed and an existing file of that name stays as it was.
    bool finalizeFile();
    void abortWrite();
    bool writeInProgress() const;

    zyl::String getFinalFilePath(zyl::String const& name) const;
    zyl::String stagingFolderPath() const;

private:
    struct State;
    void abortWriteLocked();
    void closeReadLocked();
    bool ensureMediaDirectoryLocked();
    bool ensureStagingFolderLocked();

    mutable std::mutex m_mutex;
    std::unique_ptr<State> m_state;
};

}  // namespace kesl::coordination
