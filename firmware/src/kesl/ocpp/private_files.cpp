/*
 * Writes and reads whole files and makes new names inside one folder, on plain POSIX calls.
 * createFile(), freshName() and createFolder() start with ready(), which looks at the folder on
 * disk again at each call and keeps no result. Failures come back as false or an empty path, and
 * ready() is the one that logs them.
 */
#include "kesl/ocpp/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "log/logging.h"

namespace kesl {
namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        // A write may take less than asked: if 4096 of 10000 bytes went out, the next round starts
        // at offset 4096. Empty content makes no call and counts as written.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const fs::path& target, const std::string& content) {
    std::string pattern = target.string() + ".XXXXXX";
    // mkostemp() puts the real name into `pattern`, which the rename and the unlink below then
    // use. The file lies beside the target because a rename cannot cross file systems.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Synced before the rename, so the target's name does not come to stand for data that is not
    // yet on the disk.
    const bool written = writeAll(fd, content) && (::fsync(fd) == 0);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(pattern.c_str(), target.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    return true;
}

bool readRegularFile(const fs::path& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // Checked on the open descriptor, not on the path, so the file checked is the file read.
    bool ok = (::fstat(fd, &info) == 0) && S_ISREG(info.st_mode);
    // From here on the old content is gone, and a read that fails midway leaves a part in
    // `content`; the result must be looked at first.
    content.clear();
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool PrivateFolder::ready() const {
    if ((::mkdir(m_path.c_str(), 0700) != 0) && (errno != EEXIST)) {
        LOG_ERROR("OCPP: cannot create the private folder {} (errno {})", m_path.string(), errno);
        return false;
    }
    struct stat info {};
    // lstat() does not follow a link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(m_path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        LOG_ERROR("OCPP: {} is not a folder, not used", m_path.string());
        return false;
    }
    // Mode 0755 passes, as others may read; 0775 is refused for the group's write bit.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        LOG_ERROR("OCPP: the folder {} is owned by another user or writable by others, not used", m_path.string());
        return false;
    }
    return true;
}

fs::path PrivateFolder::createFile(const std::string& prefix, const std::string& suffix) const {
    if (!ready()) return {};
    std::string pattern = (m_path / (prefix + "XXXXXX" + suffix)).string();
    // The suffix length tells mkostemps() where the six X end.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

fs::path PrivateFolder::freshName(const std::string& prefix, const std::string& suffix) const {
    const fs::path file = createFile(prefix, suffix);
    // The file was made just to find an unused name; the caller creates its own under it.
    if (!file.empty()) ::unlink(file.c_str());
    return file;
}

fs::path PrivateFolder::createFolder(const std::string& prefix) const {
    if (!ready()) return {};
    std::string pattern = (m_path / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void PrivateFolder::removeStartingWith(const std::string& prefix, const fs::path& keep) const {
    std::error_code ec;
    for (fs::directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        // rfind() from position 0 tests the start of the name alone. `keep` is compared as a whole
        // path, so it must be built from the same m_path; the empty default matches no entry.
        if (entry.filename().string().rfind(prefix, 0) == 0 && entry != keep) {
            // Kept apart from `ec`, so an entry that cannot be removed does not end the loop.
            std::error_code ignored;
            fs::remove_all(entry, ignored);
        }
    }
}

}  // namespace kesl
