#pragma once

// A libmodbus master for the tests that drive the station's Modbus-TCP server.

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/log_lines.h"

namespace modbustest {

// Registers of the served map: the last apply result (input, i32) and the connector to
// authorise or deauthorise (holding).
constexpr uint16_t kApplyResult = 4352;
constexpr uint16_t kAuthorizeByConnector = 4112;
constexpr uint16_t kDeauthorizeByConnector = 4113;

class Master {
public:
    Master(const char* address, uint16_t port) : m_ctx(modbus_new_tcp(address, port)) {
        modbus_set_response_timeout(m_ctx, 10, 0);
    }
    ~Master() {
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    modbus_t* ctx() { return m_ctx; }
    bool connect() { return modbus_connect(m_ctx) == 0; }
    // Retries until the server listens.
    bool connectEventually(long patienceMs = 30000) {
        return testsupport::eventually(
            [&] {
                if (connect()) return true;
                modbus_close(m_ctx);
                return false;
            },
            patienceMs);
    }
    std::vector<uint16_t> input(int address, int count) {
        std::vector<uint16_t> out(static_cast<size_t>(count));
        EXPECT_EQ(modbus_read_input_registers(m_ctx, address, count, out.data()), count)
            << modbus_strerror(errno);
        return out;
    }
    std::vector<uint16_t> holding(int address, int count) {
        std::vector<uint16_t> out(static_cast<size_t>(count));
        EXPECT_EQ(modbus_read_registers(m_ctx, address, count, out.data()), count) << modbus_strerror(errno);
        return out;
    }
    void write(int address, uint16_t value) {
        EXPECT_EQ(modbus_write_register(m_ctx, address, value), 1) << modbus_strerror(errno);
    }
    int32_t applyResult() {
        const std::vector<uint16_t> r = input(kApplyResult, 2);
        return static_cast<int32_t>((static_cast<uint32_t>(r[0]) << 16) | r[1]);
    }

private:
    modbus_t* m_ctx;
};

}  // namespace modbustest
