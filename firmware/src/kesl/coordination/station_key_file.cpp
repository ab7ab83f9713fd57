/*
 * Keeps a 32-byte secret seed on disk and hands it to the caller. The folder is made and checked
 * first, then the existing file is opened; a new seed is drawn and written only when that open
 * reports ENOENT. No state is kept between calls: the result travels in the caller's array, which
 * is wiped when reading, creating or writing the file fails.
 */
#include "kesl/coordination/station_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "kesl/coordination/ml_dsa_signer.h"
#include "log/logging.h"
#include "zyl/fs.h"

namespace kesl::coordination {

namespace {

bool readAll(int fd, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // A 33-byte file fills the seed but fails here, because this read returns 1 instead of 0.
    uint8_t extra = 0;
    return ::read(fd, &extra, 1) == 0;  // nothing beyond the seed
}

bool writeAll(int fd, uint8_t const* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

}  // namespace

std::filesystem::path stationKeyPath() { return zyl::fs::rootPath("/data/coordination/station_key"); }

bool loadOrCreateStationKey(std::filesystem::path const& file, std::array<uint8_t, 32>& seed) {
    std::filesystem::path const folder = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat dirInfo {};
    // This check, not the error code above, decides. lstat does not follow links, so a symbolic
    // link in place of the folder is refused.
    if (::lstat(folder.c_str(), &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)) {
        LOG_ERROR("[Coordination] Key folder {} cannot be made", folder.string());
        return false;
    }
    // A folder made under umask 022 has mode 0755; 0755 & 077 is 055, so it is narrowed to 0700.
    if ((dirInfo.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        LOG_ERROR("[Coordination] Key folder {} cannot be restricted to its owner", folder.string());
        return false;
    }

    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        // Unlike the folder, a file with group or other bits is refused, not narrowed: its seed
        // may already have been read.
        if (!regular || (info.st_mode & 077) != 0) {
            ::close(fd);
            LOG_ERROR("[Coordination] Key file {} is not a private regular file, not used", file.string());
            return false;
        }
        const bool ok = readAll(fd, seed.data(), seed.size());
        ::close(fd);
        if (!ok) {
            OPENSSL_cleanse(seed.data(), seed.size());
            LOG_ERROR("[Coordination] Key file {} is not a station key, not used", file.string());
        }
        return ok;
    }
    if (errno != ENOENT) {
        LOG_ERROR("[Coordination] Key file {} cannot be opened: {}", file.string(), std::strerror(errno));
        return false;
    }
    if (!MlDsaSigner::randomBytes(seed.data(), seed.size())) {
        LOG_ERROR("[Coordination] No random source for the station key");
        return false;
    }
    // O_EXCL makes this fail if the file appeared since the first open, so a seed stored meanwhile
    // is not overwritten.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(seed.data(), seed.size());
        LOG_ERROR("[Coordination] Key file {} cannot be created: {}", file.string(), std::strerror(errno));
        return false;
    }
    const bool ok = writeAll(fd, seed.data(), seed.size());
    ::close(fd);
    if (!ok) {
        OPENSSL_cleanse(seed.data(), seed.size());
        // A short file left behind would make readAll fail on later calls, and no new seed is
        // drawn while a file exists.
        std::filesystem::remove(file, ec);
        LOG_ERROR("[Coordination] Key file {} cannot be written", file.string());
        return false;
    }
    LOG_INFO("[Coordination] Created the station key {}", file.string());
    return true;
}

}  // namespace kesl::coordination
