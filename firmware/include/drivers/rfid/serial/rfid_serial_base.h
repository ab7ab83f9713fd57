#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "drivers/board/uart.h"
#include "drivers/rfid/rfid_device_base.h"
#include "drivers/rfid/usb_port_recovery.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/runnable.h"
#include "zyl/time.h"

namespace zyl::driver::rfid {

// Base of readers on a USB CDC serial port: owns the port and a worker thread
// ("RFIDSerialBase") that calls update() once per period, turns failures into offline/online
// transitions, reconnects after repeated failures and hands a reader that vanished from the USB
// bus to the USB port recovery.
//
// The reader is always looked for on the USB CDC nodes /dev/ttyACM0 .. /dev/ttyACM31 (under
// the root prefix), whatever path it was configured with.
class RFIDSerialBase
    : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, RFIDSerialBase*), RFIDSerialBase*>,
      protected zyl::driver::board::UART {
public:
    static constexpr uint32_t kBaudRate = 9600;
    static constexpr int kCdcNodeCount = 32;
    static constexpr long kLoopPauseMs = 100;
    static constexpr uint32_t kFailuresBeforeReconnect = 10;
    static constexpr long kReconnectPauseMs = 3000;

    RFIDSerialBase(std::filesystem::path path, zyl::time::Millis period);
    ~RFIDSerialBase() override;

    // Opens the port and starts the worker; false when the worker already runs.
    bool start();
    // Stops the worker and closes the port.
    void stop();
    // Closes and reopens the port on the first existing CDC node; true when a port is open.
    bool reconnect();

    static void worker(const zyl::RunnableBase::Params* params, RFIDSerialBase* self);

    virtual void onStatusChanged(RFIDConnectionStateE state);
    // One polling step of the concrete reader.
    virtual zyl::ErrorE update() = 0;

    // The device node in use (a target path; it opens under the root prefix).
    const std::filesystem::path& devicePath() const { return m_path; }
    USBPortRecovery& recovery() { return m_recovery; }

protected:
    zyl::driver::board::UART& port() { return *this; }
    // CDC node n as a target path.
    static std::filesystem::path cdcNode(int n);

    // The worker's view of the reader state; a subclass may set it when it reports Online itself.
    std::atomic<bool> m_online{false};

private:
    void cycle();

    zyl::timer::Countdown m_period;
    std::filesystem::path m_path;
    uint32_t m_failures = 0;
    USBPortRecovery m_recovery;
    bool m_onlineNoted = false;
};

}  // namespace zyl::driver::rfid
