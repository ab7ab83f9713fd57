#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// Brings a TWN4 that speaks the simple protocol to the target firmware: the image comes from
// a local file, else from the firmware download server over HTTPS (certificate verified by
// curl); it is written through the bootloader in 256-byte blocks, then the reader is reset
// and its version checked. Created for one update; the reader must outlive it.
class ElatecFirmwareUpdater {
public:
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

    bool flashFirmware(const std::vector<uint8_t>& image);
    void checkAndUpdate(const zyl::String& currentVersion);
    // The image of `version`; empty when there is none of a plausible size.
    std::vector<uint8_t> loadLocalFirmware(const zyl::String& version);
    std::vector<uint8_t> downloadFirmware(const zyl::String& version);

    // The local image of `version` (under the root prefix).
    static std::filesystem::path localImagePath(const zyl::String& version);
    zyl::String downloadUrl(const zyl::String& version) const;
    static bool plausibleImageSize(size_t size) { return size >= kMinImageSize && size <= kMaxImageSize; }

private:
    TWN4Protocol& m_protocol;
    zyl::String m_downloadBase;
};

}  // namespace zyl::driver::rfid
