/*
 * Loads and saves JSON documents so that a crash or a damaged file does not cost the last good
 * state. Loading tries the main file and then its ".backup" copy. Saving first copies a valid
 * current file to the backup, then replaces the main file; both writes go through a temporary file
 * and a rename. Parsing is shared by loading and backup, so the two agree on what a valid file is.
 */
#include "parsers/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logging.h"
#include "zyl/stream.h"

namespace zyl::parser {
namespace {

// Read and write for the owner alone, on the saved files as well as the backups.
constexpr mode_t kFileMode = 0600;

// Appends to the full name and keeps the extension: "a.json" becomes "a.json.backup".
std::string withSuffix(const std::filesystem::path& path, const char* suffix) { return path.native() + suffix; }

// Everything before the last '/'; "." without one, "/" when it is the first character.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a finished rename survive a power loss, since the new name lives in the directory and not
// in the file. It is best effort: failures are not reported, as the new content is already in
// place.
void syncDirectory(const std::string& path) {
    const int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Checks the open descriptor and not the path, so the answer concerns the very file that is about
// to be read.
bool isRegular(const zyl::stream::FStream& stream) {
    struct stat st {};
    return ::fstat(stream.fd(), &st) == 0 && S_ISREG(st.st_mode);
}

// Short also covers a path that is not a regular file, not just a read that ended early.
enum class ReadResult { Ok, NotOpen, Short };

// The whole file in one read. `got` is the number of bytes read.
ReadResult readWhole(const std::filesystem::path& path, std::vector<uint8_t>& bytes, size_t& got) {
    got = 0;
    zyl::stream::FStream stream(path, zyl::stream::FStreamBase::Read);
    if (!stream.isOpen()) return ReadResult::NotOpen;
    if (!isRegular(stream)) return ReadResult::Short;
    bytes.resize(static_cast<size_t>(stream.size()));
    if (!bytes.empty()) got = stream.read(bytes.data(), bytes.size());
    // An empty regular file counts as Ok with got at 0, so callers test for empty content
    // themselves.
    return got == bytes.size() ? ReadResult::Ok : ReadResult::Short;
}

// Writes `text` to "<target>.tmp" (mode 0600), syncs it, renames it over `target` and
// syncs the directory. On failure the temporary file is removed and `target` is untouched.
zyl::ErrorE writeAtomically(const std::string& target, const char* data, size_t size) {
    // The temporary file sits next to the target because rename is atomic only within one file
    // system. Its name is fixed, so two saves of the same target must not run at once.
    const std::string tmp = target + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        LOG_ERROR("File \"{}\" not open! errno={}", tmp, errno);
        return zyl::ErrorE::PermissionError;
    }
    ::fchmod(fd, kFileMode);  // a stale temporary file may carry other permissions

    size_t done = 0;
    // write may accept part of the data. If 4096 of 10000 bytes go out, the next round starts at
    // offset 4096 with 5904 left.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR("Write to \"{}\" failed: errno={}", tmp, errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return zyl::ErrorE::WriteError;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fdatasync(fd) != 0) {
        LOG_ERROR("fdatasync \"{}\" failed: errno={}", tmp, errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return zyl::ErrorE::WriteError;
    }
    // Some file systems report a write error only at close, so its result counts too. The
    // descriptor is not closed again after a failure, as its number may already be reused.
    if (::close(fd) != 0) {
        LOG_ERROR("close \"{}\" failed: errno={}", tmp, errno);
        ::unlink(tmp.c_str());
        return zyl::ErrorE::WriteError;
    }
    // Readers see either the old file or the complete new one, never a mixture.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        LOG_ERROR("rename \"{}\" -> \"{}\" failed: errno={}", tmp, target, errno);
        ::unlink(tmp.c_str());
        return zyl::ErrorE::WriteError;
    }
    syncDirectory(target);
    return zyl::ErrorE::Ok;
}

// A type of its own lets the depth limit be told apart from the parser's exceptions.
struct TooDeep {};

// The view borrows the vector's memory, so the vector must stay alive and unchanged while it is
// used.
std::string_view asText(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Parses into a local value and moves it to doc at the end, so doc is unchanged on failure.
zyl::ErrorE JSON_parse(std::string_view text, nlohmann::json& doc) {
    // The callback sees a container's start at the depth of the containers around it.
    const auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The outermost container arrives with depth 0. With a limit of 3, "[[[]]]" passes and a
        // fourth "[" is refused at depth 3. The limit also bounds the recursion of later work on
        // the tree, such as dump.
        if (depth >= kJsonMaxDepth && (event == nlohmann::json::parse_event_t::array_start ||
                                       event == nlohmann::json::parse_event_t::object_start)) {
            throw TooDeep{};
        }
        // Returning false would not stop the parser but silently drop the value from the result.
        return true;
    };
    try {
        nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), bound);
        doc = std::move(parsed);
        return zyl::ErrorE::Ok;
    } catch (const TooDeep&) {
        LOG_WARN("JSON nested deeper than {} levels refused", kJsonMaxDepth);
    } catch (...) {
    }
    return zyl::ErrorE::FormatError;
}

zyl::ErrorE JSON_load_internal(const std::filesystem::path& path, nlohmann::json& doc) {
    std::vector<uint8_t> bytes;
    size_t got = 0;
    const ReadResult read = readWhole(path, bytes, got);
    if (read == ReadResult::NotOpen) {
        LOG_ERROR("Config \"{}\" could not be open.", path.native());
        return zyl::ErrorE::ItemDoesNotExist;
    }
    // A file of zero bytes is no JSON document, and is reported as a read error before the parser
    // sees it.
    if (read != ReadResult::Ok || bytes.empty()) {
        LOG_ERROR("Config \"{}\" could not be read. [read size: {}]", path.native(), got);
        return zyl::ErrorE::ReadError;
    }
    if (JSON_parse(asText(bytes), doc) != zyl::ErrorE::Ok) {
        LOG_ERROR("Config \"{}\" could not be parsed.", path.native());
        return zyl::ErrorE::FormatError;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE JSON_load(const std::filesystem::path& path, nlohmann::json& doc) {
    const zyl::ErrorE first = JSON_load_internal(path, doc);
    if (first == zyl::ErrorE::Ok) return first;
    if (JSON_load_internal(withSuffix(path, ".backup"), doc) == zyl::ErrorE::Ok) return zyl::ErrorE::Ok;
    // If both files fail, the caller gets the main file's error, which says more than a missing
    // backup would.
    return first;
}

zyl::ErrorE JSON_backup_create(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes;
    size_t got = 0;
    const ReadResult read = readWhole(path, bytes, got);
    if (read == ReadResult::NotOpen) {
        LOG_ERROR("Config \"{}\" could not be open.", path.native());
        return zyl::ErrorE::ItemDoesNotExist;
    }
    if (read != ReadResult::Ok) {
        LOG_ERROR("Config \"{}\" could not be read. [read size: {}]", path.native(), got);
        return zyl::ErrorE::ReadError;
    }
    nlohmann::json parsed;
    // The content is checked before it is copied, so a damaged main file cannot overwrite a good
    // backup.
    if (bytes.empty() || JSON_parse(asText(bytes), parsed) != zyl::ErrorE::Ok) {
        LOG_WARN("Config \"{}\" could not be parsed, previous backup kept.", path.native());
        return zyl::ErrorE::FormatError;
    }
    // The original bytes are written, not a new dump, so the backup keeps the file's formatting.
    return writeAtomically(withSuffix(path, ".backup"), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

zyl::ErrorE JSON_save(const std::filesystem::path& path, const nlohmann::json& doc) {
    // No current file (the first save): nothing to back up, and nothing to say about it.
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as a current file. Errors other than
    // ENOENT count as existing too, so that the backup step gets to report them.
    const bool current = ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
    const zyl::ErrorE backup = current ? JSON_backup_create(path) : zyl::ErrorE::ItemDoesNotExist;
    // A missing or unparsable current file has nothing worth keeping, so the save goes on. A read
    // or write failure stops it here, before the main file is replaced without a fresh backup.
    if (backup != zyl::ErrorE::Ok && backup != zyl::ErrorE::ItemDoesNotExist && backup != zyl::ErrorE::FormatError) {
        return backup;
    }
    return JSON_save_keeping_backup(path, doc);
}

zyl::ErrorE JSON_save_keeping_backup(const std::filesystem::path& path, const nlohmann::json& doc) {
    std::string text;
    try {
        // Strict mode throws on invalid UTF-8. As the dump is complete before any file is opened,
        // such a document leaves the disk untouched.
        text = doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        LOG_ERROR("JSON for file \"{}\" could not be dumped!", path.native());
        return zyl::ErrorE::UnknownError;
    }
    return writeAtomically(path.native(), text.data(), text.size());
}

}  // namespace zyl::parser
