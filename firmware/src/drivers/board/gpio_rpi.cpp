#include "drivers/board/gpio.h"

#include <cerrno>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/fs.h"

namespace zyl::driver::board {

const char* const chipName = "/dev/gpiochip0";
const char* const gpioConsumer = "VIDUvera-ZYL";

namespace {

constexpr uint32_t kDebounceUs = 50000;
constexpr size_t kEventBatch = 16;

// Applies a complete setting of the one line to its request.
zyl::ErrorE reconfigureLine(gpio::LineRequest* request, unsigned short pin, GPIOLvlE level, GPIODirE direction,
                            GPIOEdgeE edge, bool activeLow) {
    gpio::LineSettings settings;
    settings.direction = direction == GPIODirE::Output ? GPIODirE::Output : GPIODirE::Input;
    settings.activeLow = activeLow;
    if (settings.direction == GPIODirE::Output) {
        settings.outputActive = level == GPIOLvlE::High;
        if (edge != GPIOEdgeE::None) {
            LOG_ERROR("Edge detection can be set only for input GPIOs");
            return zyl::ErrorE::InvalidArgument;
        }
    } else {
        settings.pullUp = true;
        if (edge == GPIOEdgeE::Rising || edge == GPIOEdgeE::Falling || edge == GPIOEdgeE::Both) {
            settings.edge = edge;
            settings.debounceUs = kDebounceUs;
        }
    }
    if (!request->reconfigure(settings)) {
        LOG_ERROR("Failed to reconfigure line of GPIO {} Error: {}", pin, errno);
        return zyl::ErrorE::ExecutionError;
    }
    LOG_INFO("GPIO {} reconfigured", pin);
    return zyl::ErrorE::Ok;
}

}  // namespace

zyl::UniquePtr<GPIO> GPIO_reserve(unsigned short pin, bool activeLow) {
    const std::filesystem::path path = zyl::fs::rootPath(chipName);
    zyl::UniquePtr<gpio::Chip> chip = gpio::openChip(path);
    if (!chip) {
        LOG_ERROR("Failed to open GPIO chip {}", path.native());
        return {};
    }
    auto handle = zyl::makeUnique<GPIOHandle>();
    if (pin >= chip->numLines()) {
        LOG_ERROR("Invalid GPIO pin {} Error: {}", pin, errno);
        return {};
    }
    gpio::LineSettings settings;
    settings.direction = GPIODirE::Output;
    settings.outputActive = false;
    settings.activeLow = activeLow;
    handle->request = chip->requestLine(pin, settings, gpioConsumer);
    if (!handle->request) {
        LOG_ERROR("Failed to request GPIO {} Error: {}", pin, errno);
        return {};
    }
    if (!handle->request->setValue(false)) {
        LOG_ERROR("Failed to set value of GPIO {} Error: {}", pin, errno);
        return {};
    }
    LOG_INFO("GPIO {} reserved (active_low={})", pin, activeLow);
    return zyl::UniquePtr<GPIO>(new GPIO(std::move(handle), pin, activeLow));
}

GPIO::GPIO(zyl::UniquePtr<GPIOHandle> handle, unsigned short pin, bool activeLow)
    : Runnable("GPIO"), m_handle(std::move(handle)), m_pin(pin), m_activeLow(activeLow) {}

GPIO::~GPIO() {
    if (running()) {
        stop();
    }
    if (m_workerStarted) {
        tryJoin();
    }
    m_handle.reset();
}

zyl::ErrorE GPIO::set(GPIOLvlE level) {
    if (!m_handle || !m_handle->request) {
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    if (level == GPIOLvlE::Undefined) {
        return zyl::ErrorE::InvalidArgument;
    }
    if (level == m_level) {
        return zyl::ErrorE::Ok;
    }
    if (!m_handle->request->setValue(level == GPIOLvlE::High)) {
        LOG_ERROR("Failed to set value of GPIO {} Error: {}", m_pin, errno);
        return zyl::ErrorE::ExecutionError;
    }
    m_level = level;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GPIO::set(GPIODirE direction) {
    if (!m_handle || !m_handle->request) {
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    if (direction == m_direction) {
        return zyl::ErrorE::Ok;
    }
    m_direction = direction;
    return reconfigureLine(m_handle->request.get(), m_pin, m_level, m_direction, m_edge, m_activeLow);
}

zyl::ErrorE GPIO::watch(GPIOEdgeE edge, Callback func, void* arg) {
    if (func == nullptr) {
        LOG_ERROR("Invalid GPIO watch func");
        return zyl::ErrorE::InvalidArgument;
    }
    if (edge == GPIOEdgeE::None) {
        LOG_ERROR("Invalid GPIO edge mode");
        return zyl::ErrorE::InvalidArgument;
    }
    if (running()) {
        LOG_ERROR("GPIO watch already in progress for GPIO {} Error: {}", m_pin, errno);
        return zyl::ErrorE::Busy;
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_callback = func;
        m_callbackArg = arg;
    }
    if (!start()) {
        LOG_ERROR("Failed to start worker for GPIO {} Error: {}", m_pin, errno);
        return zyl::ErrorE::ExecutionError;
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_edge = edge;
    }
    if (!m_handle || !m_handle->request) {
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    return reconfigureLine(m_handle->request.get(), m_pin, m_level, m_direction, edge, m_activeLow);
}

zyl::ErrorE GPIO::unwatch() {
    if (!running()) {
        return zyl::ErrorE::OperationNotInProgress;
    }
    stop();
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_callback = nullptr;
    m_callbackArg = nullptr;
    return zyl::ErrorE::Ok;
}

bool GPIO::start() {
    try {
        // A worker that ended by itself (wait error) is collected before the next run.
        if (m_workerStarted) {
            tryJoin();
        }
        m_stopping = false;
        Runnable::start(&GPIO::worker, this);
        m_workerStarted = true;
        return true;
    } catch (...) {
        LOG_CRITICAL("Unknown exception");
        return false;
    }
}

void GPIO::stop() {
    try {
        // The stop request is raised before the wait is interrupted, so that the worker sees it.
        m_stopping = true;
        if (running() && m_handle && m_handle->request) {
            m_handle->request->interrupt();
        }
        RunnableBase::stop();
        m_workerStarted = false;
    } catch (...) {
        LOG_CRITICAL("Unknown exception");
    }
}

void GPIO::worker(const zyl::RunnableBase::Params* params, GPIO* gpio) {
    zyl::_Assert(params != nullptr && gpio != nullptr, ZYL_FILE_NAME, __LINE__);
    LOG_INFO("GPIO {} worker started", gpio->m_pin);
    gpio::EdgeEvent events[kEventBatch];
    // The line request lives as long as the object, which stops the worker before it goes.
    gpio::LineRequest* const request = gpio->m_handle ? gpio->m_handle->request.get() : nullptr;
    while (!params->stopRequested.load() && !gpio->m_stopping.load()) {
        // No lock is held while nothing happens; stop() interrupts the wait.
        const gpio::WaitResultE waited =
            request != nullptr ? request->waitEdgeEvents(gpio::kWaitWithoutBound) : gpio::WaitResultE::Error;
        if (waited == gpio::WaitResultE::Error) {
            LOG_ERROR("Failed to wait for edge events of GPIO {}", gpio->m_pin);
            return;
        }
        if (waited == gpio::WaitResultE::Events) {
            zyl::LockGuard<zyl::Mutex> guard(gpio->m_mutex);
            const int count = request->readEdgeEvents(events, kEventBatch);
            if (count < 0) {
                LOG_ERROR("Failed to read edge events for GPIO {} Error: {}", gpio->m_pin, errno);
            }
            for (int i = 0; i < count; ++i) {
                if (events[i].type == GPIOEdgeE::Rising) {
                    gpio->m_level = GPIOLvlE::High;
                } else if (events[i].type == GPIOEdgeE::Falling) {
                    gpio->m_level = GPIOLvlE::Low;
                } else {
                    LOG_ERROR("Unknown edge event type: {} for GPIO {}", static_cast<uint32_t>(events[i].type),
                              gpio->m_pin);
                }
                if (gpio->m_callback != nullptr) {
                    gpio->m_callback(gpio->m_callbackArg, gpio->m_level);
                }
            }
        }
    }
    LOG_INFO("GPIO {} worker stopped", gpio->m_pin);
}

}  // namespace zyl::driver::board
