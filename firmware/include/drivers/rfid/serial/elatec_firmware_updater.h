#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// Brings a TWN4 that speaks the simple protocol to the target firmware: the image comes from
// a local file, else from the firmware download server over HTTPS (certificate verified by
// curl); it is written through the bootloader in 256-byte blocks, then the reader is reset
// and its version checked. An image is taken only when its SHA-256 equals the digest pinned
// for the version, or, with none pinned, when its size is plausible. Created for one update;
// the reader must outlive it.
class ElatecFirmwareUpdater {
public:
    // Where an update stopped; None: the reader runs the target version.
    enum class StepE { None, Download, Bootloader, Flash, VersionCheck };
    // "download", "bootloader", "flash", "version check"; "" for None.
    static const char* stepName(StepE step);

    static constexpr const char* kTargetVersion = "2.0.0";
    static constexpr const char* kDefaultDownloadBase = "https://firmware.kesl.invalid";
    static constexpr size_t kBlockSize = 256;
    // Images outside these bounds are not taken for a TWN4 firmware.
    static constexpr size_t kMinImageSize = 1024;
    static constexpr size_t kMaxImageSize = 1024 * 1024;
    static constexpr long kBootloaderPauseMs = 500;
    static constexpr long kResetPauseMs = 2000;

    // `downloadBase`: the server's https base address, without a trailing '/'.
    explicit ElatecFirmwareUpdater(TWN4Protocol& protocol, zyl::String downloadBase = kDefaultDownloadBase)
        : m_protocol(protocol), m_downloadBase(std::move(downloadBase)) {}

    // The SHA-256 (hexadecimal, either case) an image must have; empty: none pinned.
    void pinDigest(std::string sha256Hex) { m_pinnedDigest = std::move(sha256Hex); }

    bool flashFirmware(const std::vector<uint8_t>& image);
    // The step that failed, None when the reader now runs (or already ran) the target version.
    StepE checkAndUpdate(const zyl::String& currentVersion);
    // The image of `version`; empty when there is none of a plausible size.
    std::vector<uint8_t> loadLocalFirmware(const zyl::String& version);
    std::vector<uint8_t> downloadFirmware(const zyl::String& version);

    // The local image of `version` (under the root prefix).
    static std::filesystem::path localImagePath(const zyl::String& version);
    zyl::String downloadUrl(const zyl::String& version) const;
    static bool plausibleImageSize(size_t size) { return size >= kMinImageSize && size <= kMaxImageSize; }

private:
    // Whether `image` is pinned (or, none pinned, plausibly sized); logs a refused one as `what`.
    bool imageTaken(const std::vector<uint8_t>& image, const char* what) const;

    TWN4Protocol& m_protocol;
    zyl::String m_downloadBase;
    std::string m_pinnedDigest;
};

}  // namespace zyl::driver::rfid
