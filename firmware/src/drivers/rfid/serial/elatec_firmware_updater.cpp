#include "drivers/rfid/serial/elatec_firmware_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "log/logging.h"
#include "tools/x509/sha2.h"
#include "zyl/command.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

namespace zyl::driver::rfid {
namespace fs = std::filesystem;

namespace {

// A fresh private (0600) file in a fresh private (0700) folder of the temporary directory,
// both removed with this object.
class PrivateTempFile {
public:
    PrivateTempFile() {
        std::error_code ec;
        fs::path dir = fs::temp_directory_path(ec);
        if (ec) {
            dir = "/tmp";
        }
        std::string folder = (dir / "rfid-elatec-twn4-fw-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            return;
        }
        m_dir = folder;
        std::string pattern = folder + "/image-XXXXXX";
        m_fd = ::mkstemp(pattern.data());
        if (m_fd >= 0) {
            m_path = pattern;
        }
    }
    ~PrivateTempFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
        }
        if (!m_dir.empty()) {
            ::rmdir(m_dir.c_str());
        }
    }
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_dir;
    std::string m_path;
};

bool readWhole(int fd, std::vector<uint8_t>& out, size_t size) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            out.clear();
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

const char* ElatecFirmwareUpdater::stepName(StepE step) {
    switch (step) {
        case StepE::Download: return "download";
        case StepE::Bootloader: return "bootloader";
        case StepE::Flash: return "flash";
        case StepE::VersionCheck: return "version check";
        case StepE::None: break;
    }
    return "";
}

bool ElatecFirmwareUpdater::imageTaken(const std::vector<uint8_t>& image, const char* what) const {
    if (image.empty()) {
        return false;
    }
    if (m_pinnedDigest.empty()) {
        return true;  // the loaders took only plausibly sized images
    }
    ocpp::x509::Sha2 sha(ocpp::x509::Sha2::Type::SHA256);
    sha.compute(image.data(), image.size());
    std::string pinned = m_pinnedDigest;
    for (char& c : pinned) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (sha.resultString() == pinned) {
        return true;
    }
    LOG_ERROR("RFID FW: {} has SHA-256 {}, not the pinned {}", what, sha.resultString(), pinned);
    return false;
}

fs::path ElatecFirmwareUpdater::localImagePath(const zyl::String& version) {
    return zyl::fs::rootPath(std::string("/data/firmware/firmware/rfid/elatec/twn4/firmware-elatec-twn4-v") +
                             version.c_str() + ".bin");
}

zyl::String ElatecFirmwareUpdater::downloadUrl(const zyl::String& version) const {
    return m_downloadBase + "/rfid/elatec/twn4" + "/firmware-elatec-twn4-v" + version + ".bin";
}

bool ElatecFirmwareUpdater::flashFirmware(const std::vector<uint8_t>& image) {
    const size_t blocks = (image.size() + kBlockSize - 1) / kBlockSize;
    LOG_INFO("RFID FW: flashing {} bytes in {} blocks", image.size(), blocks);
    for (size_t i = 0; i < blocks; ++i) {
        const size_t offset = i * kBlockSize;
        const size_t length = std::min(kBlockSize, image.size() - offset);
        if (!m_protocol.writeBootloaderBlock(static_cast<uint32_t>(offset), image.data() + offset, length)) {
            LOG_ERROR("RFID FW: block write failed at offset {}", offset);
            return false;
        }
        if ((i + 1) % 10 == 0 || i + 1 == blocks) {
            LOG_INFO("RFID FW: flashed {}/{} blocks", i + 1, blocks);
        }
    }
    LOG_INFO("RFID FW: all {} blocks written", blocks);
    return true;
}

std::vector<uint8_t> ElatecFirmwareUpdater::loadLocalFirmware(const zyl::String& version) {
    const fs::path path = localImagePath(version);
    std::vector<uint8_t> image;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG_INFO("RFID FW: no local firmware at {}, will try CDN", path.string());
        return image;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) {
        LOG_ERROR("RFID FW: failed to read local firmware file {}", path.string());
        return image;
    }
    if (!plausibleImageSize(static_cast<size_t>(size))) {
        LOG_ERROR("RFID FW: local firmware file {} has an implausible size of {} bytes", path.string(), size);
        return image;
    }
    image.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(image.data()), size)) {
        LOG_ERROR("RFID FW: failed to read local firmware file {}", path.string());
        image.clear();
        return image;
    }
    LOG_INFO("RFID FW: loaded {} bytes from local file {}", image.size(), path.string());
    return image;
}

std::vector<uint8_t> ElatecFirmwareUpdater::downloadFirmware(const zyl::String& version) {
    std::vector<uint8_t> image;
    const std::string url = downloadUrl(version).c_str();
    if (url.rfind("https://", 0) != 0) {
        LOG_ERROR("RFID FW: download address is not https: {}", url);
        return image;
    }
    LOG_INFO("RFID FW: downloading from {}", url);
    PrivateTempFile file;
    if (!file.valid()) {
        LOG_ERROR("RFID FW: cannot create a temporary download file (errno {})", errno);
        return image;
    }
    const int exitCode = zyl::system::runProgram({"curl", "-sf", "--connect-timeout", "15", "--max-time", "60", "--proto", "=https",
                                     "--max-filesize", std::to_string(kMaxImageSize), "-o", file.path(), url},
                                                 90 * 1000);
    if (exitCode != 0) {
        LOG_ERROR("RFID FW: curl download failed (exit {})", exitCode);
        return image;
    }
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        LOG_ERROR("RFID FW: downloaded file not readable");
        return image;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (!plausibleImageSize(size)) {
        LOG_ERROR("RFID FW: downloaded image has an implausible size of {} bytes", size);
        return image;
    }
    if (!readWhole(file.fd(), image, size)) {
        LOG_ERROR("RFID FW: failed to read downloaded firmware");
        return image;
    }
    LOG_INFO("RFID FW: downloaded {} bytes", image.size());
    return image;
}

ElatecFirmwareUpdater::StepE ElatecFirmwareUpdater::checkAndUpdate(const zyl::String& currentVersion) {
    const zyl::String target = kTargetVersion;
    if (currentVersion == kTargetVersion) {
        LOG_INFO("RFID FW: reader already at target version {}", target);
        return StepE::None;
    }
    LOG_WARN("RFID FW: version mismatch — reader={}, target={}", currentVersion, target);

    std::vector<uint8_t> image = loadLocalFirmware(target);
    if (!imageTaken(image, "local firmware file")) {
        image = downloadFirmware(target);
        if (!imageTaken(image, "downloaded image")) {
            image.clear();
        }
    }
    if (image.empty()) {
        LOG_ERROR("RFID FW: firmware download failed, aborting update");
        return StepE::Download;
    }

    // The reader's own worker stays off the port until the reader runs its new firmware.
    TWN4Protocol::ExclusiveUse exclusive(m_protocol);
    if (!m_protocol.enterBootloader()) {
        LOG_ERROR("RFID FW: failed to enter bootloader mode");
        return StepE::Bootloader;
    }
    zyl::thread::sleepFor(kBootloaderPauseMs);
    if (!flashFirmware(image)) {
        LOG_ERROR("RFID FW: flashing failed — reader may be in broken state");
        return StepE::Flash;
    }
    if (m_protocol.systemReset()) {
        LOG_INFO("TWN4: system reset sent");
    } else {
        LOG_ERROR("TWN4: systemReset send failed");
    }
    zyl::thread::sleepFor(kResetPauseMs);

    zyl::String version;
    if (!m_protocol.getVersionString(version)) {
        LOG_WARN("RFID FW: could not read version after update");
        return StepE::VersionCheck;
    }
    if (version != kTargetVersion) {
        LOG_WARN("RFID FW: version after update is {} (expected {})", version, target);
        return StepE::VersionCheck;
    }
    LOG_INFO("RFID FW: update successful — now running {}", version);
    return StepE::None;
}

}  // namespace zyl::driver::rfid
