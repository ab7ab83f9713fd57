#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zyl/mutex.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// One hidraw device node.
class HidrawDevice {
public:
    virtual ~HidrawDevice() = default;
    // Opens the node (a /dev path) for reading and writing; 0 or the errno of the failure.
    virtual int open(const zyl::String& path) = 0;
    // Sends a HID feature report (HIDIOCSFEATURE); 0 or the errno of the failure.
    virtual int setFeature(const uint8_t* report, size_t length) = 0;
    virtual void close() = 0;
};

// The hidraw device of the kernel; /dev paths resolve under the root prefix.
std::unique_ptr<HidrawDevice> makeLinuxHidrawDevice();

struct ElatecHidFlashStatus {
    uint32_t state = 0;
    zyl::String message;
    uint32_t progress = 0;
    zyl::String productId;
    zyl::String hidrawDevice;
    zyl::String ttyDevice;
};

// Watches the USB bus for TWN4 readers running their keyboard (HID) firmware and sends them
// the command that makes them re-enumerate in configuration mode.
//
// States: 0 idle or CDC reader present, 1 keyboard device found, 2 sending the command,
// 3 waiting for configuration mode, 4 configuration mode or bootloader seen, 7 failed.
class ElatecHidFlasher {
public:
    static constexpr uint32_t kElatecVendor = 0x09D8;
    static constexpr uint32_t kProductKeyboard = 0x0410;
    static constexpr uint32_t kProductCdc = 0x0420;
    static constexpr uint32_t kProductConfigMode = 0x000A;
    static constexpr uint32_t kProductBootloaderA = 0x0310;
    static constexpr uint32_t kProductBootloaderB = 0x0320;

    using HidrawFactory = std::function<std::unique_ptr<HidrawDevice>()>;

    static ElatecHidFlasher& instance();

    ElatecHidFlasher();
    ElatecHidFlasher(const ElatecHidFlasher&) = delete;
    ElatecHidFlasher& operator=(const ElatecHidFlasher&) = delete;

    ElatecHidFlashStatus status() const;
    // One pass over /sys/bus/usb/devices (under the root prefix).
    void scan();
    // Starts the conversion of a keyboard device found in state 1.
    void startFlash();
    // Sends the configuration-mode feature report to the hidraw node.
    bool enterConfigMode(const zyl::String& hidrawDevice);

    // First line of the file without trailing spaces, CR and LF; empty when unreadable.
    static zyl::String readSysfsFile(const zyl::String& path);
    // The /dev node of a USB device's sysfs directory, or empty.
    static zyl::String findTtyForDevice(const zyl::String& dir);
    static zyl::String findHidrawForDevice(const zyl::String& dir);

    // Replaces how hidraw nodes are opened.
    void setHidrawFactory(HidrawFactory factory);

private:
    mutable zyl::Mutex m_mutex;
    ElatecHidFlashStatus m_status;
    zyl::String m_deviceDir;
    HidrawFactory m_hidrawFactory;
};

}  // namespace zyl::driver::rfid
