/*
 * Maps absolute paths under a configurable root, creates database files with owner-only access,
 * and lists or resolves paths. The root prefix is shared state behind a mutex, and readers get a
 * copy of it. The listing and resolving functions log system errors and report them through their
 * results.
 */
#include "zyl/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "log/logging.h"

namespace zyl::fs {
namespace {
std::mutex g_rootMutex;
std::filesystem::path g_root = "/";
}  // namespace

void setRootPrefix(const std::filesystem::path& prefix) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    // An empty prefix means no redirection, the same as "/".
    g_root = prefix.empty() ? std::filesystem::path("/") : prefix;
}

std::filesystem::path rootPrefix() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root;
}

std::filesystem::path rootPath(const std::filesystem::path& path) {
    if (!path.is_absolute()) return path;
    const std::filesystem::path root = rootPrefix();
    if (root == "/") return path;
    // relative_path() strips the leading slash; joining an absolute path would discard the root.
    // With the prefix /mnt/a, /sbin/reboot becomes /mnt/a/sbin/reboot.
    return root / path.relative_path();
}

namespace {
constexpr mode_t kPrivateMode = 0600;

// Narrows an existing regular file to owner-only access. The file is not opened: closing any
// descriptor of a file drops every POSIX lock this process holds on it, those of its open SQLite
// connections included, and a connection of another process would then take the database for
// unused and reset its shared memory under them.
void narrowMode(const std::string& path) {
    // Mode 0644 has group and other bits set and becomes 0600; a file that is already 0600 is left
    // alone. Only bits are removed, so the owner gains no access.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        LOG_WARN("Could not restrict the permissions of \"{}\": errno={}", path, errno);
    }
}
}  // namespace

void makeDatabasePrivate(const std::filesystem::path& path) {
    const std::string& name = path.native();
    // In SQLite these names stand for temporary or in-memory databases and URIs, not for plain
    // paths on disk.
    if (name.empty() || name == ":memory:" || name.rfind("file:", 0) == 0) return;
    // A new file: no connection can hold a lock on it.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
    // O_EXCL makes the open fail for an existing file, which is then handled by the loop below. A
    // new file has the narrow mode from its first moment.
    if (fd >= 0) ::close(fd);
    // The write-ahead log, shared memory and rollback journal lie beside the database and can
    // carry its content. Those that do not exist are passed over.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) narrowMode(name + suffix);
}

}  // namespace zyl::fs

namespace zyl::filesystem {
namespace sfs = std::filesystem;

namespace {

void append(const sfs::directory_entry& entry, int depth, std::vector<FileInfo>& out) {
    std::error_code ec;
    const sfs::file_status status = entry.status(ec);
    // The status follows symbolic links, so a dangling link reports a missing file; it is still
    // listed, as a non-directory.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        LOG_DEBUG("Skipping unstattable entry {}: {}", entry.path().native(), ec.message());
        return;
    }
    FileInfo info;
    info.path = entry.path();
    info.depth = depth;
    info.isDir = sfs::is_directory(status);
    if (sfs::is_regular_file(status)) {
        const uintmax_t size = entry.file_size(ec);
        info.size = ec ? 0 : static_cast<uint64_t>(size);
    }
    out.push_back(std::move(info));
}

}  // namespace

// Returns true only when a directory was walked to its end. A regular file as root adds its one
// entry and still returns false, so the caller must look at out too. Entries are appended to what
// out already holds, and those found before an error stay there.
bool listFiles(const sfs::path& root, bool recursive, int maxDepth, std::vector<FileInfo>& out) {
    try {
        std::error_code ec;
        const sfs::file_status status = sfs::status(root, ec);
        if (!sfs::exists(status) || status.type() == sfs::file_type::none) {
            LOG_WARN("Directory does not exist: {}", root.native());
            return false;
        }
        if (sfs::is_regular_file(status)) {
            FileInfo info;
            info.path = root;
            const uintmax_t size = sfs::file_size(root, ec);
            info.size = ec ? 0 : static_cast<uint64_t>(size);
            out.push_back(std::move(info));
            return false;
        }
        if (!recursive) {
            for (const auto& entry : sfs::directory_iterator(root, sfs::directory_options::skip_permission_denied)) {
                append(entry, 0, out);
            }
            return true;
        }
        sfs::recursive_directory_iterator it(root, sfs::directory_options::skip_permission_denied);
        for (const sfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) throw sfs::filesystem_error("directory walk", root, ec);
            // Depth 0 is an entry directly in the root, so maxDepth 0 records only those. Deeper
            // directories are still walked, just not recorded.
            if (it.depth() <= maxDepth) append(*it, it.depth(), out);
        }
        // A failed increment can turn the iterator into the end iterator, which leaves the loop
        // before the check inside it runs.
        if (ec) throw sfs::filesystem_error("directory walk", root, ec);
        return true;
    } catch (const sfs::filesystem_error& e) {
        LOG_ERROR("Filesystem error: {}", e.what());
    } catch (...) {
        LOG_ERROR("Unknown error");
    }
    return false;
}

// Each component of the path must exist, as realpath() requires. On failure out keeps its old
// value.
bool realPath(const sfs::path& in, sfs::path& out) {
    char buffer[PATH_MAX];
    if (::realpath(in.c_str(), buffer) == nullptr) {
        LOG_ERROR("Failed to resolve path: {} - {}", in.native(), errno);
        return false;
    }
    out = buffer;
    return true;
}

// An empty path means failure.
sfs::path getCurrentDirectory() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
        LOG_ERROR("Failed to get current working directory: {}", errno);
        return {};
    }
    return sfs::path(buffer);
}

}  // namespace zyl::filesystem
