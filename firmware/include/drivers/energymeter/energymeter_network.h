#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "drivers/energymeter/energymeter_device_base.h"
#include "network/address.h"
#include "zyl/countdown.h"
#include "zyl/function.h"
#include "zyl/runnable.h"
#include "zyl/time.h"

namespace zyl::driver::energymeter {

// The worker of a meter read over the network: one update() per period, the period running
// from the end of one update to the start of the next, in 100 ms steps.
//
// Each HTTP attempt is bounded by time-outs whose sum stays below the platform's stop bound,
// and a stop cuts a request in flight; stop() then waits for the worker to end and joins it,
// so the worker never outlives its driver.
class EnergymeterNetworkBase
    : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, EnergymeterNetworkBase*),
                           EnergymeterNetworkBase*> {
public:
    // Connection, write and read time-outs of one HTTP attempt, in seconds.
    static constexpr long kConnectTimeoutSec = 1;
    static constexpr long kWriteTimeoutSec = 1;
    static constexpr long kReadTimeoutSec = 2;

    EnergymeterNetworkBase(network::NetworkAddress address, zyl::time::Millis period);
    ~EnergymeterNetworkBase() override;

    virtual zyl::ErrorE configureHardware() = 0;
    virtual zyl::ErrorE update() = 0;

    // Stop request, cut of a request in flight, wait for the worker to end, join.
    void stop();

    static void worker(const zyl::RunnableBase::Params* params, EnergymeterNetworkBase* self);

    const network::NetworkAddress& address() const { return m_address; }

protected:
    // Starts the worker; UnknownError when it runs already or cannot be started.
    zyl::ErrorE startWorker();
    bool stopRequested() const { return m_stopping.load(); }
    // GET `path`, up to three attempts, no pause between them; true with the body of the first
    // response, whatever its status. `prefix` names the model in the retry lines.
    bool httpGet(const char* path, const char* prefix, std::string& body);
    // Installs (or, with an empty function, removes) the way to cut the request in flight.
    void setAbort(zyl::Function<void()> abort);

    network::NetworkAddress m_address;
    zyl::timer::Countdown m_period;
    bool m_online = false;

private:
    std::atomic<bool> m_stopping{false};
    std::mutex m_abortMutex;
    zyl::Function<void()> m_abort;
};

// Shelly 3EM: GET "/status".
class Shelly3EM_Network final : public Shelly3EMBase, public EnergymeterNetworkBase {
public:
    Shelly3EM_Network(UsageE usage, network::NetworkAddress address, zyl::time::Millis period);
    ~Shelly3EM_Network() override;

    zyl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;
    zyl::ErrorE configureHardware() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE update() override;
};

// Shelly 3EM-63 G3: GET "/rpc/EM.GetStatus?id=0"; total power is the apparent power in VA.
class Shelly3EM633G_Network final : public Shelly3EM63G3Base, public EnergymeterNetworkBase {
public:
    Shelly3EM633G_Network(UsageE usage, network::NetworkAddress address, zyl::time::Millis period);
    ~Shelly3EM633G_Network() override;

    zyl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;
    zyl::ErrorE configureHardware() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE update() override;
};

}  // namespace zyl::driver::energymeter
