/*
 * Runs two independent streams over one media directory: a reader that hands out a file in chunks
 * and a writer that takes one in under a temporary name. A write goes through startFileWrite, then
 * writeChunk or writeChunkBase64 in file order, then finalizeFile or abortWrite; both endings pass
 * through abortWriteLocked, which clears the write fields. A read goes through openFileForReading,
 * readChunk until isEOF, and closeReadFile. Their state sits in State behind one non-recursive
 * mutex, so methods ending in Locked expect the caller to hold it, and methods that lock must not
 * call one another while holding it.
 */
#include "kesl/coordination/sync_file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kesl/coordination/ml_dsa_signer.h"
#include "kesl/coordination/pq_authenticator.h"
#include "log/logging.h"

namespace kesl::coordination {

namespace fs = std::filesystem;

namespace {

// Both conversions pass the length along, so a NUL inside a name is not cut off and isBareFileName
// can find it.
std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }
zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }

// The high four bits come first: byte 0x2f becomes "2f". The digits must stay lowercase, because
// finalizeFile compares this text directly with the announced checksum.
zyl::String hex(unsigned char const* bytes, size_t length) {
    static char const* digits = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text(out);
}

// write() may take fewer bytes than asked, so the loop goes on from the first unwritten one.
// Nothing is flushed here; finalizeFile does that once for the whole file.
bool writeAll(int fd, uint8_t const* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// An empty pointer stands for both a failed allocation and a failed initialisation, so callers
// need a single check.
Digest newSha256() {
    Digest context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return Digest();
    return context;
}

// Ends the digest: the context takes no more data afterwards. SHA-256 yields 32 bytes and so 64
// characters, which leaves the empty string free to mean failure.
zyl::String finishSha256(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return zyl::String();
    return hex(digest, length);
}

}  // namespace

// The reader and writer halves do not touch each other's fields. The write fields are filled
// together at the end of startFileWrite and reset together in abortWriteLocked; bytesWritten stays
// at or below expectedSize in between.
struct SyncFileManager::State {
    zyl::String mediaDirectory;
    Limits limits;
    bool stagingChecked = false;
    // Reader.
    std::ifstream reader;
    uint64_t readSize = 0;
    uint64_t readPosition = 0;
    // Writer.
    int writer = -1;
    zyl::String writeFileName;
    zyl::String tempPath;
    zyl::String expectedChecksum;
    uint64_t expectedSize = 0;
    uint64_t bytesWritten = 0;
    Digest hash;
    bool writeInProgress = false;
};

SyncFileManager::SyncFileManager() : m_state(std::make_unique<State>()) {}

SyncFileManager::~SyncFileManager() {
    std::lock_guard<std::mutex> guard(m_mutex);
    closeReadLocked();
    // The writer is a plain descriptor that State does not close by itself, so an unfinished write
    // is dropped here together with its temporary file.
    if (m_state->writeInProgress || m_state->writer >= 0) abortWriteLocked();
}

void SyncFileManager::setMediaDirectory(zyl::String const& directory) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Compared before the assignment below: a different directory has its own staging folder,
    // whose leftovers have not been cleared yet.
    if (directory != m_state->mediaDirectory) m_state->stagingChecked = false;
    m_state->mediaDirectory = directory;
}

zyl::String SyncFileManager::mediaDirectory() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state->mediaDirectory;
}

void SyncFileManager::setLimits(Limits const& limits) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Takes effect at the next startFileWrite; a write already running was checked against the old
    // limits.
    m_state->limits = limits;
}

zyl::String SyncFileManager::getFinalFilePath(zyl::String const& name) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state->mediaDirectory + "/" + name;
}

zyl::String SyncFileManager::stagingFolderPath() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state->mediaDirectory + "/" + STAGING_FOLDER;
}

bool SyncFileManager::ensureMediaDirectoryExists() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return ensureMediaDirectoryLocked();
}

bool SyncFileManager::ensureMediaDirectoryLocked() {
    if (m_state->mediaDirectory.empty()) {
        LOG_ERROR("SyncFileManager: Media directory not set");
        return false;
    }
    std::error_code ec;
    const fs::path directory(text(m_state->mediaDirectory));
    // is_directory follows links, so the media directory itself may be a symbolic link, unlike the
    // staging folder inside it.
    if (fs::is_directory(directory, ec)) return true;
    fs::create_directories(directory, ec);
    if (ec) {
        LOG_ERROR("SyncFileManager: Failed to create media directory: {}", ec.message());
        return false;
    }
    return true;
}

// The private folder of the temporary files: a real directory of this user, mode 0700. Left
// overs of an earlier run are removed the first time it is used.
bool SyncFileManager::ensureStagingFolderLocked() {
    const std::string folder = text(m_state->mediaDirectory) + "/" + STAGING_FOLDER;
    // EEXIST is accepted because the checks below apply equally to a folder just made and to one
    // found in place.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_ERROR("SyncFileManager: Failed to create staging folder {}: {}", folder, std::strerror(errno));
        return false;
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link to a directory elsewhere is refused. The owner is
    // compared before chmod, which then works on a folder of this user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        LOG_ERROR("SyncFileManager: Staging folder {} is not a private directory", folder);
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        LOG_ERROR("SyncFileManager: Staging folder {} cannot be restricted to its owner", folder);
        return false;
    }
    // Runs once per media directory. startFileWrite drops a running write before coming here, so
    // the sweep does not meet a temporary file still being filled. If the folder cannot be opened,
    // only the sweep is skipped.
    if (!m_state->stagingChecked) {
        m_state->stagingChecked = true;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // The name must be longer than the suffix, so an entry called just ".part" is
                // kept, as are "." and "..".
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
                    ::unlinkat(::dirfd(dir), name.c_str(), 0);
                }
            }
            ::closedir(dir);
        }
    }
    return true;
}

// Hashes each listed file in full while holding the mutex, so a large directory delays reads and
// writes on other threads. A scan error ends the listing early and returns the files gathered so
// far.
std::vector<SyncFileInfo> SyncFileManager::getFilesForSync() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<SyncFileInfo> files;
    if (m_state->mediaDirectory.empty()) {
        LOG_WARN("SyncFileManager: Media directory not set");
        return files;
    }
    std::error_code ec;
    const fs::path directory(text(m_state->mediaDirectory));
    if (!fs::is_directory(directory, ec)) return files;
    try {
        for (fs::directory_entry const& entry : fs::directory_iterator(directory)) {
            std::error_code entryError;
            // Skips subdirectories, among them the staging folder, so half-received files are not
            // offered.
            if (!entry.is_regular_file(entryError)) continue;
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) != 0) continue;
            SyncFileInfo file;
            file.path = text(entry.path().string());
            file.fileName = text(entry.path().filename().string());
            file.mimeType = getMimeTypeFromFilename(file.fileName);
            file.size = static_cast<uint64_t>(info.st_size);
            // Seconds and nanoseconds are joined as milliseconds: 5 s and 250000000 ns give 5000 +
            // 250 = 5250.
            file.modificationTime = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 +
                                    static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000;
            // May come back empty if the file vanished or cannot be read; the entry is listed all
            // the same.
            file.checksum = calculateChecksum(file.path);
            files.push_back(std::move(file));
        }
    } catch (fs::filesystem_error const& e) {
        LOG_ERROR("SyncFileManager: Error scanning media directory: {}", e.what());
    }
    return files;
}

// Goes by the text after the last dot, with ASCII letters lowered: "clip.final.MP4" gives "mp4"
// and so "video/mp4". A name without a dot, or with an extension not in the table, gets the
// generic type. The content is not looked at.
zyl::String SyncFileManager::getMimeTypeFromFilename(zyl::String const& name) {
    const std::string full = text(name);
    const size_t dot = full.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : full.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::pair<char const*, char const*> table[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},        {"webp", "image/webp"},     {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},        {"mp4", "video/mp4"},       {"webm", "video/webm"},
        {"ogg", "video/ogg"},        {"ogv", "video/ogg"},       {"avi", "video/x-msvideo"},
        {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},
    };
    for (auto const& [ext, mime] : table) {
        if (extension == ext) return mime;
    }
    return "application/octet-stream";
}

// Takes no lock and touches no member state, which is why getFilesForSync can call it with the
// mutex held.
zyl::String SyncFileManager::calculateChecksum(zyl::String const& path) {
    std::ifstream in(text(path), std::ios::binary);
    if (!in) return zyl::String();
    Digest context = newSha256();
    if (!context) return zyl::String();
    std::vector<char> block(CHUNK_BYTES);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail flag, yet gcount() still tells
        // how many bytes arrived. A 100000-byte file is hashed as 65536 and then 34464 bytes.
        const std::streamsize n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n)) != 1)
            return zyl::String();
    }
    // The loop also ends on an I/O error; without this check the digest of a truncated read would
    // pass for that of the file.
    if (in.bad()) return zyl::String();
    return finishSha256(context.get());
}

zyl::String SyncFileManager::emptyChecksum() {
    Digest context = newSha256();
    return context ? finishSha256(context.get()) : zyl::String();
}

zyl::String SyncFileManager::encodeBase64(std::vector<uint8_t> const& bytes) {
    if (bytes.empty()) return zyl::String();
    return PQAuthenticator::base64Encode(bytes.data(), bytes.size());
}

std::vector<uint8_t> SyncFileManager::decodeBase64(zyl::String const& value) {
    return PQAuthenticator::base64Decode(value);
}

// The name is later joined to the media directory with "/", so a separator or ".." could lead out
// of it. "a/b.png" is refused, ".b.png" is accepted.
bool SyncFileManager::isBareFileName(zyl::String const& name) {
    const std::string value = text(name);
    if (value.empty() || value.size() > 255 || value == "." || value == ".." || value == STAGING_FOLDER)
        return false;
    return value.find('/') == std::string::npos && value.find('\0') == std::string::npos;
}

// Uppercase digits are refused because the later comparison is on text, and hex() writes
// lowercase.
bool SyncFileManager::isSha256Hex(zyl::String const& value) {
    if (value.length() != 64) return false;
    for (size_t i = 0; i < value.length(); ++i) {
        const char c = value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- reading ----

bool SyncFileManager::openFileForReading(zyl::String const& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    closeReadLocked();
    m_state->reader.open(text(path), std::ios::binary);
    if (!m_state->reader) {
        // A fresh stream clears the fail flag left by the failed open. With nothing open, isEOF
        // reports true and readChunk returns no bytes.
        m_state->reader = std::ifstream();
        LOG_ERROR("SyncFileManager: Failed to open file for reading: {}", path);
        return false;
    }
    m_state->reader.seekg(0, std::ios::end);
    const std::streamoff end = m_state->reader.tellg();
    m_state->reader.seekg(0, std::ios::beg);
    // tellg() gives -1 on failure, which becomes size 0, so isEOF is true at once.
    m_state->readSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    m_state->readPosition = 0;
    LOG_DEBUG("SyncFileManager: Opened file for reading: {} ({} bytes)", path, m_state->readSize);
    return true;
}

std::vector<uint8_t> SyncFileManager::readChunk(uint64_t maximum) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<uint8_t> out;
    // An empty result covers several cases: no open file, a stream past its end or in error, or a
    // maximum of 0.
    if (!m_state->reader.is_open() || !m_state->reader.good() || maximum == 0) return out;
    out.resize(static_cast<size_t>(maximum));
    m_state->reader.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(maximum));
    const std::streamsize n = m_state->reader.gcount();
    // Cuts the buffer to what was read: asking for 65536 with 34464 bytes left returns 34464.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    m_state->readPosition += out.size();
    return out;
}

bool SyncFileManager::isEOF() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A closed or failed reader also counts as the end, so a loop waiting for it stops. The
    // position test is needed when the last chunk fits exactly: the stream is still good then,
    // since it has not tried to read past the end.
    return !m_state->reader.is_open() || !m_state->reader.good() ||
           m_state->readPosition >= m_state->readSize;
}

void SyncFileManager::closeReadFile() {
    std::lock_guard<std::mutex> guard(m_mutex);
    closeReadLocked();
}

void SyncFileManager::closeReadLocked() {
    if (m_state->reader.is_open()) m_state->reader.close();
    // Drops the end-of-file and fail flags that a finished read leaves on the stream.
    m_state->reader.clear();
    m_state->readSize = 0;
    m_state->readPosition = 0;
}

// ---- writing ----

bool SyncFileManager::startFileWrite(zyl::String const& name, zyl::String const& expectedChecksum,
                                     uint64_t expectedSize) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The three checks on the arguments come before the running write is touched, so a request
    // they refuse leaves that write going. A failure further down comes after it was dropped.
    if (!isBareFileName(name)) {
        LOG_ERROR("SyncFileManager: Refusing file name that is not a bare name: {}", name);
        return false;
    }
    if (!isSha256Hex(expectedChecksum)) {
        LOG_ERROR("SyncFileManager: Refusing {} without a SHA-256 checksum", name);
        return false;
    }
    if (expectedSize > m_state->limits.maxFileBytes) {
        LOG_ERROR("SyncFileManager: Refusing {}: {} bytes exceed the limit of {}", name, expectedSize,
                  m_state->limits.maxFileBytes);
        return false;
    }
    if (m_state->writeInProgress) {
        LOG_WARN("SyncFileManager: Write already in progress, aborting previous");
        abortWriteLocked();
    }
    if (!ensureMediaDirectoryLocked() || !ensureStagingFolderLocked()) return false;
    struct statvfs space {};
    // f_bavail counts blocks open to ordinary users and is widened to 64 bits before multiplying.
    // With 50000 blocks of 4096 bytes, 204800000 bytes are free; a 200 MiB file plus the default
    // 16 MiB reserve needs 226492416, so it is refused.
    if (::statvfs(m_state->mediaDirectory.c_str(), &space) != 0 ||
        static_cast<uint64_t>(space.f_bavail) * space.f_frsize <
            expectedSize + m_state->limits.freeSpaceReserveBytes) {
        LOG_ERROR("SyncFileManager: Not enough free space for {} ({} bytes)", name, expectedSize);
        return false;
    }

    const std::string folder = text(m_state->mediaDirectory) + "/" + STAGING_FOLDER + "/";
    int fd = -1;
    std::string tempPath;
    // Eight random bytes give a name of 16 hex digits plus ".part". Only a name already taken
    // leads to another try, four at most; another error would repeat and ends the loop.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        uint8_t random[8];
        if (!MlDsaSigner::randomBytes(random, sizeof(random))) break;
        tempPath = folder + text(hex(random, sizeof(random))) + ".part";
        fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        LOG_ERROR("SyncFileManager: Failed to open temp file for writing: {}", tempPath);
        return false;
    }
    Digest hash = newSha256();
    // The state does not know the descriptor or path yet, so abortWriteLocked could not clean up;
    // both are released by hand.
    if (!hash) {
        LOG_ERROR("SyncFileManager: Failed to initialize SHA256 context");
        ::close(fd);
        ::unlink(tempPath.c_str());
        return false;
    }
    // Filled in only after each step that can fail, so a failed start leaves no half-set write
    // behind.
    m_state->writer = fd;
    m_state->writeFileName = name;
    m_state->tempPath = text(tempPath);
    m_state->expectedChecksum = expectedChecksum;
    m_state->expectedSize = expectedSize;
    m_state->bytesWritten = 0;
    m_state->hash = std::move(hash);
    m_state->writeInProgress = true;
    LOG_DEBUG("SyncFileManager: Started writing file: {} (temp: {})", name, tempPath);
    return true;
}

bool SyncFileManager::writeChunk(std::vector<uint8_t> const& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_state->writeInProgress || m_state->writer < 0) {
        LOG_ERROR("SyncFileManager: No write in progress");
        return false;
    }
    // Subtracting avoids the overflow an addition could have, and cannot go below zero because
    // bytesWritten never passes expectedSize. With 100 bytes announced and 90 written, a chunk of
    // 11 is refused. The write stays in progress after a refusal.
    if (bytes.size() > m_state->expectedSize - m_state->bytesWritten) {
        LOG_ERROR("SyncFileManager: Chunk exceeds the announced size of {}", m_state->writeFileName);
        return false;
    }
    if (!writeAll(m_state->writer, bytes.data(), bytes.size())) {
        LOG_ERROR("SyncFileManager: Failed to write chunk");
        return false;
    }
    if (EVP_DigestUpdate(m_state->hash.get(), bytes.data(), bytes.size()) != 1) {
        LOG_ERROR("SyncFileManager: Failed to update SHA256 hash");
        return false;
    }
    m_state->bytesWritten += bytes.size();
    return true;
}

// Takes no lock itself, since writeChunk locks the same mutex. Empty text is a valid empty chunk;
// non-empty text that decodes to nothing is an error.
bool SyncFileManager::writeChunkBase64(zyl::String const& value) {
    std::vector<uint8_t> bytes = decodeBase64(value);
    if (bytes.empty() && !value.empty()) {
        LOG_ERROR("SyncFileManager: Chunk is not base64");
        return false;
    }
    return writeChunk(bytes);
}

bool SyncFileManager::finalizeFile() {
    std::lock_guard<std::mutex> guard(m_mutex);
    State& s = *m_state;
    if (!s.writeInProgress) {
        LOG_ERROR("SyncFileManager: No write in progress");
        return false;
    }
    // Flushed before the rename below, so the final name is not given to data that fsync failed to
    // store.
    const bool flushed = ::fsync(s.writer) == 0;
    ::close(s.writer);
    // Marks the descriptor as closed; otherwise abortWriteLocked would close the same number
    // again, which another thread may have been given by then.
    s.writer = -1;
    const zyl::String computed = finishSha256(s.hash.get());
    s.hash.reset();
    bool ok = true;
    // The checksum is compared before the size, so a file that ends early is normally logged as a
    // checksum mismatch.
    if (computed.empty()) {
        LOG_ERROR("SyncFileManager: Failed to finalize SHA256 hash");
        ok = false;
    } else if (computed != s.expectedChecksum) {
        LOG_ERROR("SyncFileManager: Checksum mismatch! Expected: {}, Got: {}", s.expectedChecksum, computed);
        ok = false;
    } else if (s.bytesWritten != s.expectedSize) {
        LOG_ERROR("SyncFileManager: Size mismatch for {}: announced {}, received {}", s.writeFileName,
                  s.expectedSize, s.bytesWritten);
        ok = false;
    } else if (!flushed) {
        LOG_ERROR("SyncFileManager: Failed to flush {} to disk", s.writeFileName);
        ok = false;
    }
    if (ok) {
        // rename() replaces an existing file in one step: on failure it stays as it was.
        const std::string finalPath = text(s.mediaDirectory) + "/" + text(s.writeFileName);
        // rename() works only within one file system, which is why the staging folder lies inside
        // the media directory. The file keeps the 0600 mode of its temporary form.
        if (::rename(s.tempPath.c_str(), finalPath.c_str()) != 0) {
            LOG_ERROR("SyncFileManager: Failed to move temp file to final location: {}",
                      std::strerror(errno));
            ok = false;
        } else {
            LOG_INFO("SyncFileManager: Successfully wrote file: {} ({} bytes)", s.writeFileName,
                     s.bytesWritten);
            // The temporary name no longer exists, so abortWriteLocked must have nothing to
            // unlink.
            s.tempPath = zyl::String();
        }
    }
    // Runs on success too: it resets the fields for the next write, and after a failure it also
    // deletes the temporary file.
    abortWriteLocked();
    return ok;
}

void SyncFileManager::abortWrite() {
    std::lock_guard<std::mutex> guard(m_mutex);
    abortWriteLocked();
}

// Can be called with no write running or after a partly finished one, because each resource is
// tested before it is released. The path is cleared only after unlink has used it.
void SyncFileManager::abortWriteLocked() {
    State& s = *m_state;
    if (s.writer >= 0) ::close(s.writer);
    s.writer = -1;
    if (!s.tempPath.empty()) ::unlink(s.tempPath.c_str());
    s.hash.reset();
    s.writeInProgress = false;
    s.tempPath = zyl::String();
    s.writeFileName = zyl::String();
    s.expectedChecksum = zyl::String();
    s.expectedSize = 0;
    s.bytesWritten = 0;
}

bool SyncFileManager::writeInProgress() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state->writeInProgress;
}

}  // namespace kesl::coordination
