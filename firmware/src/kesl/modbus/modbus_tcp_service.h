#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace zyl {
class WakeFd;
}

namespace kesl::modbus {

// The station's Modbus-TCP server: one master at a time on the "Modbus-TCP" thread, serving
// the register map. Settings in "protocols"."modbus_tcp": "enabled", "bind_address" (IPv4,
// default 127.0.0.1), "port" (default 30502) and "allowed_masters" (IPv4 addresses; empty
// admits any peer that reaches the address).
class ModbusTCPService
    : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, ModbusTCPService*), ModbusTCPService*> {
public:
    static constexpr const char* kDefaultBindAddress = "127.0.0.1";
    static constexpr uint16_t kDefaultPort = 30502;

    // The worker's libmodbus context, mappings and sockets; used only on the worker thread.
    class ModbusTCPContext;
    // Wakes one run of the worker out of every wait at once; raised by stop().
    using WorkerWake = zyl::WakeFd;

    static ModbusTCPService& instance();
    ~ModbusTCPService() override;

    // True when the worker thread runs; a failure to listen shows in lastError() and the
    // thread ends.
    bool start();
    void stop();
    using RunnableBase::running;

    zyl::ErrorE configLoad();
    zyl::ErrorE configSave();

    bool enabled() const;
    zyl::String listenAddress() const;
    uint16_t listenPort() const;
    std::vector<zyl::String> allowedMasters() const;
    zyl::String lastError() const;

    static void worker(const zyl::RunnableBase::Params* params, ModbusTCPService* service);

private:
    ModbusTCPService();
    zyl::ErrorE _configLoad();
    void workerInternal(const zyl::RunnableBase::Params* params);
    void setLastError(const char* text);

    mutable zyl::Mutex m_mutex;
    zyl::String m_address{kDefaultBindAddress};
    uint16_t m_port = kDefaultPort;
    bool m_enabled = true;
    std::vector<zyl::String> m_allowedMasters;
    // The current run's wake; each worker keeps its own, and owns its context.
    std::shared_ptr<WorkerWake> m_wake;
    zyl::String m_lastError;
};

}  // namespace kesl::modbus
