#include "drivers/rfid/elatec_hid_flasher.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "log/logging.h"
#include "zyl/fs.h"

namespace zyl::driver::rfid {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStateIdle = 0;
constexpr uint32_t kStateKeyboard = 1;
constexpr uint32_t kStateEntering = 2;
constexpr uint32_t kStateWaiting = 3;
constexpr uint32_t kStateConfigMode = 4;
constexpr uint32_t kStateFailed = 7;

class LinuxHidrawDevice : public HidrawDevice {
public:
    ~LinuxHidrawDevice() override { close(); }

    int open(const zyl::String& path) override {
        close();
        m_fd = ::open(zyl::fs::rootPath(path.c_str()).c_str(), O_RDWR | O_CLOEXEC);
        return m_fd < 0 ? errno : 0;
    }
    int setFeature(const uint8_t* report, size_t length) override {
        if (m_fd < 0) {
            return EBADF;
        }
        return ::ioctl(m_fd, HIDIOCSFEATURE(length), report) < 0 ? errno : 0;
    }
    void close() override {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

// A hexadecimal number of the whole text; false for an empty or malformed text.
bool parseHex(const zyl::String& text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > 0xFFFFFFFFul) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

// Walks the device's subtree without following links, as `find` does, for the first entry
// named `prefix`* (below a "hidraw" directory when `underHidraw`); returns "/dev/" + the path
// text from the last occurrence of `prefix`.
zyl::String findNode(const zyl::String& dir, const std::string& prefix, bool underHidraw) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir.c_str(), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string text = it->path().string();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (underHidraw && text.find("/hidraw/") == std::string::npos) {
            continue;
        }
        const size_t at = text.rfind(prefix);
        return zyl::String(("/dev/" + text.substr(at)).c_str());
    }
    return zyl::String();
}

}  // namespace

std::unique_ptr<HidrawDevice> makeLinuxHidrawDevice() { return std::make_unique<LinuxHidrawDevice>(); }

ElatecHidFlasher& ElatecHidFlasher::instance() {
    static ElatecHidFlasher flasher;
    return flasher;
}

ElatecHidFlasher::ElatecHidFlasher() : m_hidrawFactory(&makeLinuxHidrawDevice) {}

void ElatecHidFlasher::setHidrawFactory(HidrawFactory factory) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_hidrawFactory = factory ? std::move(factory) : HidrawFactory(&makeLinuxHidrawDevice);
}

ElatecHidFlashStatus ElatecHidFlasher::status() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_status;
}

zyl::String ElatecHidFlasher::readSysfsFile(const zyl::String& path) {
    std::ifstream in(path.c_str());
    std::string line;
    if (!in || !std::getline(in, line)) {
        return zyl::String();
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return zyl::String(line.c_str());
}

zyl::String ElatecHidFlasher::findTtyForDevice(const zyl::String& dir) { return findNode(dir, "ttyACM", false); }

zyl::String ElatecHidFlasher::findHidrawForDevice(const zyl::String& dir) { return findNode(dir, "hidraw", true); }

void ElatecHidFlasher::scan() {
    const fs::path devices = zyl::fs::rootPath("/sys/bus/usb/devices");
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) {
        return;
    }
    bool found = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        // The device's real directory: `find` does not descend into the link itself.
        fs::path real = fs::canonical(it->path(), ec);
        if (ec) {
            ec.clear();
            real = it->path();
        }
        const zyl::String dir = real.string().c_str();
        uint32_t vendor = 0;
        if (!parseHex(readSysfsFile(dir + "/idVendor"), vendor) || vendor != kElatecVendor) {
            continue;
        }
        uint32_t product = 0;
        if (!parseHex(readSysfsFile(dir + "/idProduct"), product)) {
            continue;
        }
        found = true;

        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        switch (product) {
            case kProductKeyboard:
                if (m_status.state == kStateIdle || m_status.state == kStateFailed) {
                    m_status.state = kStateKeyboard;
                    m_status.productId = "0410";
                    m_status.message = "TWN4 HID keyboard detected — CDC firmware flash needed";
                    m_deviceDir = dir;
                    m_status.hidrawDevice = findHidrawForDevice(dir);
                    LOG_WARN("[ElatecFlasher] TWN4 HID keyboard detected at {}, hidraw={}", dir,
                             m_status.hidrawDevice);
                }
                break;
            case kProductCdc:
                m_status.state = kStateIdle;
                m_status.productId = "0420";
                m_status.message = "TWN4 CDC reader detected";
                m_status.ttyDevice = findTtyForDevice(dir);
                break;
            case kProductConfigMode:
                if (m_status.state == kStateKeyboard || m_status.state == kStateWaiting) {
                    m_status.state = kStateConfigMode;
                    m_status.productId = "000a";
                    m_status.message = "TWN4 config mode detected — starting flash";
                    m_status.hidrawDevice = findHidrawForDevice(dir);
                    m_deviceDir = dir;
                    LOG_INFO("[ElatecFlasher] TWN4 config mode at {}", dir);
                }
                break;
            case kProductBootloaderA:
            case kProductBootloaderB:
                if (m_status.state == kStateKeyboard || m_status.state == kStateWaiting) {
                    m_status.state = kStateConfigMode;
                    m_status.hidrawDevice = findHidrawForDevice(dir);
                    m_deviceDir = dir;
                    LOG_INFO("[ElatecFlasher] TWN4 bootloader detected at {}", dir);
                }
                break;
            default:
                break;
        }
    }
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!found && m_status.state == kStateKeyboard) {
        m_status.state = kStateIdle;
        m_status.message.clear();
    }
}

void ElatecHidFlasher::startFlash() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_status.state != kStateKeyboard) {
        LOG_WARN("[ElatecFlasher] Cannot start flash — state is {}", m_status.state);
        return;
    }
    if (m_status.hidrawDevice.empty()) {
        m_status.state = kStateFailed;
        m_status.message = "No hidraw device found for TWN4";
        return;
    }
    m_status.state = kStateEntering;
    m_status.message = "Entering config mode...";
    m_status.progress = 0;
    if (enterConfigMode(m_status.hidrawDevice)) {
        m_status.state = kStateWaiting;
        m_status.message = "Waiting for config mode re-enumeration (PID 000A)...";
    } else {
        m_status.state = kStateFailed;
        m_status.message = "Failed to enter config mode";
    }
}

bool ElatecHidFlasher::enterConfigMode(const zyl::String& hidrawDevice) {
    // Called from startFlash with the mutex held; the factory is only replaced under it.
    const std::unique_ptr<HidrawDevice> device = m_hidrawFactory();
    const int openError = device->open(hidrawDevice);
    if (openError != 0) {
        LOG_ERROR("[ElatecFlasher] Failed to open {}: errno={}", hidrawDevice, openError);
        return false;
    }
    uint8_t report[9] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const int featureError = device->setFeature(report, sizeof(report));
    if (featureError != 0) {
        LOG_ERROR("[ElatecFlasher] Config mode SET_REPORT failed: errno={}", featureError);
        device->close();
        return false;
    }
    device->close();
    LOG_INFO("[ElatecFlasher] Config mode command sent to {}", hidrawDevice);
    return true;
}

}  // namespace zyl::driver::rfid
