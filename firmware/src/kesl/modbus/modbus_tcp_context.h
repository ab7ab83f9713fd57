#pragma once

// The worker's side of the Modbus-TCP server; included only by the server's sources.

#include <modbus.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "kesl/modbus/modbus_tcp_service.h"
#include "kesl/modbus/register_map.h"
#include "kesl/security/rate_limiter.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"
#include "zyl/wake_fd.h"

namespace kesl::modbus {

struct ModbusCtxDeleter {
    void operator()(modbus_t* ctx) const noexcept {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};

struct ModbusMappingDeleter {
    void operator()(modbus_mapping_t* mapping) const noexcept { modbus_mapping_free(mapping); }
};

// What one pass publishes in the device block, read once per pass.
struct DeviceSources;

class ModbusTCPService::ModbusTCPContext {
public:
    ModbusTCPContext(const zyl::String& address, uint16_t port, std::vector<in_addr> allowedMasters,
                     const WorkerWake& wake);
    ~ModbusTCPContext();
    ModbusTCPContext(const ModbusTCPContext&) = delete;
    ModbusTCPContext& operator=(const ModbusTCPContext&) = delete;

    // Transport.
    bool init();
    // False with errno set when the socket cannot be bound or listened on.
    bool listen();
    // Waits up to `timeoutMs` for a master that the allow-list admits and hands its connection
    // to libmodbus; false when none came. A refused master is closed at once.
    bool acceptMaster(int timeoutMs);
    // Receives and answers at most one request; false with errno set when the session must
    // end. A frame with a foreign protocol id or an impossible length ends it too.
    bool update();
    // Waits `ms` unless the stop wakes it first.
    void pause(long ms);
    void closeMaster();
    void closeListener();

    // Register map.
    void sync();
    void syncDeviceRegister(const RegisterDescriptor& row, const DeviceSources& sources);
    void syncEVSE();
    void syncEvseRegister(const RegisterDescriptor& row, uint16_t blockStart,
                          const kesl::cp::general::GeneralStatus& status);
    void apply();
    void applyDeviceWrite(const RegisterDescriptor& row);
    void applyEvseWrite(const RegisterDescriptor& row, uint16_t blockStart, kesl::cp::InternalId id);

private:
    // Writes `value` in the row's encoding into the live registers and copies them to the shadow.
    void publish(const RegisterDescriptor& row, uint16_t address, double value);
    void setLastApplyResult(zyl::ErrorE result);
    bool admitted(const in_addr& peer) const;
    enum class ReadE : uint8_t { Done, Idle, Woken, Closed, Failed, Stalled };
    // Waits up to `timeoutMs` for the master's socket or the wake; 1 readable, 0 neither, -1 woken.
    int waitMaster(int timeoutMs);
    // Reads exactly `length` bytes; Idle only when nothing at all came within `firstMs`.
    ReadE readFrame(uint8_t* out, size_t length, int firstMs);
    bool sendException(uint8_t function, uint8_t code);

    zyl::String m_address;
    uint16_t m_port;
    std::vector<in_addr> m_allowedMasters;
    zyl::UniquePtr<modbus_t, ModbusCtxDeleter> m_ctx;
    zyl::UniquePtr<modbus_mapping_t, ModbusMappingDeleter> m_mapping;
    zyl::UniquePtr<modbus_mapping_t, ModbusMappingDeleter> m_shadow;
    const WorkerWake& m_wake;
    int m_listenSocket = -1;
    uint8_t m_request[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    // One warning per refused address every 10 s.
    kesl::security::RateLimiter m_refusalWarnings;
};

}  // namespace kesl::modbus
