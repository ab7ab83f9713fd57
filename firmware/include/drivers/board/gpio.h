#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/board/gpio_backend.h"
#include "drivers/board/gpio_types.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/unique_ptr.h"

namespace zyl::driver::board {

// Path of the board's GPIO chip, resolved under the platform's root prefix.
extern const char* const chipName;
// Consumer label of every requested line.
extern const char* const gpioConsumer;

// Owns one requested line.
struct GPIOHandle {
    zyl::UniquePtr<gpio::LineRequest> request;
};

class GPIO;
zyl::UniquePtr<GPIO> GPIO_reserve(unsigned short pin, bool activeLow);

// One claimed line of the board's GPIO chip: an output, or an input whose edges a "GPIO"
// worker thread reports to a callback. The worker blocks in one wait for edges or its stop.
class GPIO : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, GPIO*), GPIO*> {
public:
    using Callback = void (*)(void*, GPIOLvlE);

    ~GPIO() override;
    GPIO(const GPIO&) = delete;
    GPIO& operator=(const GPIO&) = delete;

    zyl::ErrorE set(GPIOLvlE level);
    zyl::ErrorE set(GPIODirE direction);
    // Starts the worker, then enables edge detection. The callback runs on the worker with
    // the line's mutex held; it must not watch, unwatch or destroy its own line.
    zyl::ErrorE watch(GPIOEdgeE edge, Callback func, void* arg);
    zyl::ErrorE unwatch();

    bool start();
    void stop();
    using RunnableBase::running;

    static void worker(const zyl::RunnableBase::Params* params, GPIO* gpio);

    unsigned short pin() const { return m_pin; }

private:
    friend zyl::UniquePtr<GPIO> GPIO_reserve(unsigned short pin, bool activeLow);
    GPIO(zyl::UniquePtr<GPIOHandle> handle, unsigned short pin, bool activeLow);

    zyl::UniquePtr<GPIOHandle> m_handle;
    unsigned short m_pin;
    GPIOEdgeE m_edge = GPIOEdgeE::None;
    GPIOLvlE m_level = GPIOLvlE::Low;
    GPIODirE m_direction = GPIODirE::Input;
    Callback m_callback = nullptr;
    void* m_callbackArg = nullptr;
    bool m_activeLow;
    zyl::Mutex m_mutex;
    bool m_workerStarted = false;
    std::atomic<bool> m_stopping{false};  // stop() asked the worker to end
};

}  // namespace zyl::driver::board
