#include "drivers/board/uart.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "drivers/board/gpio.h"
#include "log/logging.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

namespace zyl::driver::board {
namespace {

constexpr unsigned short kDirectionPin = 4;
constexpr long kSwitchPauseMs = 1;
constexpr cc_t kReadTimerDeciSec = 100;

// The transceiver direction line shared by every port of the process; created by the first
// open and kept until exit. The mutex only orders its creation and switching between threads.
std::mutex g_uartGPIOMutex;
zyl::UniquePtr<GPIO> g_uartGPIO;

struct SpeedEntry {
    uint32_t rate;
    speed_t code;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speedCode(uint32_t rate, speed_t& code) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

void driveDirection(GPIOLvlE level) {
    {
        std::lock_guard<std::mutex> lock(g_uartGPIOMutex);
        if (g_uartGPIO) {
            g_uartGPIO->set(level);
        }
    }
    zyl::thread::sleepFor(kSwitchPauseMs);
}

}  // namespace

UART::UART() = default;

UART::~UART() {
    if (isOpen()) {
        close();
    }
}

bool UART::open(std::filesystem::path path, unsigned int mode, const UARTConfig& config) {
    LOG_INFO("Opening UART {}", path.native());
    m_devicePath = path;
    m_openMode = mode;
    m_config = config;
    m_opened = true;

    speed_t speed = B0;
    if (!speedCode(config.baudRate, speed) || config.parity > 2 || config.stopBits > 1 || config.charSize > 3) {
        LOG_ERROR("UART invalid configuration: baud rate {}, parity {}, stop bits {}, char size {}", config.baudRate,
                  config.parity, config.stopBits, config.charSize);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(g_uartGPIOMutex);
        if (!g_uartGPIO) {
            try {
                g_uartGPIO = GPIO_reserve(kDirectionPin, false);
            } catch (...) {
                LOG_ERROR("Failed to reserve UART mode GPIO {}", kDirectionPin);
                return false;
            }
        }
    }
    if (!transmitterInit()) {
        LOG_ERROR("UART transmitter init failed");
        return false;
    }
    // Configured paths are target paths: they resolve through the root prefix like every fixed path.
    if (!FStream::open(zyl::fs::rootPath(m_devicePath), m_openMode)) {
        LOG_ERROR("UART FStream open failed");
        return false;
    }
    const int fd = this->fd();
    if (::fcntl(fd, F_SETFL, O_RDWR) != 0) {
        LOG_WARN("UART fcntl(F_SETFL, O_RDWR) failed errno={} — continuing", errno);
    }

    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) {
        LOG_ERROR("UART tcgetattr failed errno={}", errno);
        return false;
    }
    ::cfmakeraw(&tty);
    if (::cfsetispeed(&tty, speed) != 0) {
        LOG_ERROR("UART cfsetispeed({}) failed errno={}", config.baudRate, errno);
        return false;
    }
    if (::cfsetospeed(&tty, speed) != 0) {
        LOG_ERROR("UART cfsetospeed({}) failed errno={}", config.baudRate, errno);
        return false;
    }

    static constexpr tcflag_t kCharSizes[] = {CS8, CS7, CS6, CS5};
    tty.c_cflag &= ~CSIZE;
    tty.c_cflag |= kCharSizes[config.charSize];
    tty.c_cflag &= ~(PARENB | PARODD);
    if (config.parity == 1) {
        tty.c_cflag |= PARENB | PARODD;
    } else if (config.parity == 2) {
        tty.c_cflag |= PARENB;
    }
    tty.c_cflag &= ~CSTOPB;
    if (config.stopBits == 1) {
        tty.c_cflag |= CSTOPB;
    }
    tty.c_cflag &= ~CRTSCTS;
    tty.c_cflag |= CREAD | CLOCAL;

    tty.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tty.c_oflag &= ~OPOST;
    tty.c_cc[VTIME] = kReadTimerDeciSec;
    tty.c_cc[VMIN] = 0;

    if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
        LOG_ERROR("UART tcsetattr failed errno={}", errno);
        return false;
    }

    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) {
        LOG_WARN("UART TIOCMGET failed errno={} — continuing (likely USB-serial)", errno);
    } else {
        lines |= TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(fd, TIOCMSET, &lines) != 0) {
            LOG_WARN("UART TIOCMSET failed errno={} — continuing", errno);
        }
    }

    zyl::thread::sleepFor(kSwitchPauseMs);

    if (this->fd() == -1) {
        LOG_ERROR("UART open failed: fd is invalid");
        return false;
    }
    LOG_INFO("UART opened successfully (fd={})", this->fd());
    return true;
}

bool UART::reopen() {
    if (!m_opened) {
        return false;
    }
    static std::atomic<uint32_t> s_reopenCount{0};
    const uint32_t before = s_reopenCount.fetch_add(1);
    if (before % 32 == 0) {
        LOG_WARN("UART reopen: re-resolving \"{}\" after device error (count={})", m_devicePath.native(), before + 1);
    }
    close();
    const std::filesystem::path path = m_devicePath;
    const UARTConfig config = m_config;
    return open(path, m_openMode, config);
}

// The transfers make their system call here rather than in the file stream so that the error
// code they leave is the transfer's own when the reopen decision reads it.
size_t UART::read(uint8_t* buffer, size_t count) {
    auto once = [this, buffer, count]() -> size_t {
        errno = 0;
        if (!isOpen()) {
            LOG_ERROR("Reading file \"{}\" failed: stream not open", path().native());
            errno = 0;
            return 0;
        }
        const ssize_t got = ::read(fd(), buffer, count);
        if (got < 0) {
            const int error = errno;
            LOG_ERROR("Reading file \"{}\" failed! {} error: {}", path().native(), got, error);
            errno = error;
            return 0;
        }
        return static_cast<size_t>(got);
    };
    setModeReceive();
    const size_t got = once();
    if (got != 0 || count == 0) {
        return got;
    }
    if (isDeviceGoneErrno(errno) && reopen()) {
        setModeReceive();
        return once();
    }
    return 0;
}

size_t UART::write(const uint8_t* buffer, size_t count) {
    auto once = [this, buffer, count]() -> size_t {
        errno = 0;
        if (!isOpen()) {
            LOG_ERROR("Writing file \"{}\" failed: stream not open", path().native());
            errno = 0;
            return 0;
        }
        const ssize_t put = ::write(fd(), buffer, count);
        return put < 0 ? 0 : static_cast<size_t>(put);
    };
    setModeTransmit();
    const size_t put = once();
    if (put != 0 || count == 0) {
        return put;
    }
    if (isDeviceGoneErrno(errno) && reopen()) {
        setModeTransmit();
        return once();
    }
    return 0;
}

size_t UART::available() const {
    int count = 0;
    if (::ioctl(fd(), FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<size_t>(count);
}

void UART::flush() { ::tcflush(fd(), TCIOFLUSH); }

bool UART::transmitterInit() {
    {
        std::lock_guard<std::mutex> lock(g_uartGPIOMutex);
        if (!g_uartGPIO) {
            return false;
        }
        g_uartGPIO->set(GPIODirE::Output);
    }
    zyl::thread::sleepFor(kSwitchPauseMs);
    return true;
}

void UART::setModeReceive() { driveDirection(GPIOLvlE::High); }

void UART::setModeTransmit() { driveDirection(GPIOLvlE::Low); }

bool UART::isDeviceGoneErrno(int error) {
    return error == EIO || error == ENXIO || error == EBADF || error == ENODEV;
}

}  // namespace zyl::driver::board
