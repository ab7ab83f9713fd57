#pragma once

// Test helper: a libmodbus RTU server on the far end of a pty pair, standing in for an energy
// meter. It serves holding and input registers from its own map and can be told, request by
// request, to answer wrongly or not at all. Tests that include it link libmodbus.

#include <modbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

struct ModbusRequest {
    uint8_t slave;
    uint8_t function;
    uint16_t address;
    uint16_t quantity;
};

// How the peer treats one request it accepted (addressed to its slave id).
struct PeerReply {
    enum Kind {
        Answer,          // the normal reply from the register map
        Silent,          // nothing
        Exception,       // an exception reply with `code`
        WrongSlave,      // a normal reply carrying slave id + 1
        WrongFunction,   // a normal reply with the other read function
        WrongByteCount,  // a normal reply whose byte count is off by two
        BadCrc,          // a normal reply with its last byte flipped
        Truncated,       // the first `length` bytes of the normal reply
    } kind = Answer;
    uint8_t code = 0x02;
    size_t length = 0;
};

class ModbusRtuPeer {
public:
    static constexpr int kHoldingCount = 0x6100;
    static constexpr int kInputCount = 0x0100;

    ModbusRtuPeer(std::filesystem::path port, int slave) : m_port(std::move(port)), m_slave(slave) {}
    ~ModbusRtuPeer() { stop(); }
    ModbusRtuPeer(const ModbusRtuPeer&) = delete;
    ModbusRtuPeer& operator=(const ModbusRtuPeer&) = delete;

    bool start() {
        m_ctx = modbus_new_rtu(m_port.c_str(), 115200, 'N', 8, 1);
        if (m_ctx == nullptr) return false;
        modbus_set_slave(m_ctx, m_slave);
        if (modbus_connect(m_ctx) != 0) return false;
        // Wake up regularly so that stop() is noticed.
        modbus_set_indication_timeout(m_ctx, 0, 20000);
        m_map = modbus_mapping_new(0, 0, kHoldingCount, kInputCount);
        if (m_map == nullptr) return false;
        m_stop = false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_map != nullptr) modbus_mapping_free(m_map);
        m_map = nullptr;
        if (m_ctx != nullptr) {
            modbus_close(m_ctx);
            modbus_free(m_ctx);
        }
        m_ctx = nullptr;
    }

    void setHolding(uint16_t reg, uint16_t value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map->tab_registers[reg] = value;
    }
    void setInput(uint16_t reg, uint16_t value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map->tab_input_registers[reg] = value;
    }
    void setHoldingFloat(uint16_t reg, float value) {
        const uint32_t bits = floatBits(value);
        setHolding(reg, static_cast<uint16_t>(bits >> 16));
        setHolding(static_cast<uint16_t>(reg + 1), static_cast<uint16_t>(bits & 0xFFFF));
    }
    void setInputFloat(uint16_t reg, float value) {
        const uint32_t bits = floatBits(value);
        setInput(reg, static_cast<uint16_t>(bits >> 16));
        setInput(static_cast<uint16_t>(reg + 1), static_cast<uint16_t>(bits & 0xFFFF));
    }
    void setHoldingInt32(uint16_t reg, int32_t value) {
        const uint32_t bits = static_cast<uint32_t>(value);
        setHolding(reg, static_cast<uint16_t>(bits >> 16));
        setHolding(static_cast<uint16_t>(reg + 1), static_cast<uint16_t>(bits & 0xFFFF));
    }

    // Decides the reply of each accepted request; `index` counts accepted requests from 0.
    void setPolicy(std::function<PeerReply(const ModbusRequest&, size_t index)> policy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_policy = std::move(policy);
    }
    void answerAll(PeerReply reply) {
        setPolicy([reply](const ModbusRequest&, size_t) { return reply; });
    }

    std::vector<ModbusRequest> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t requestCount() const { return requests().size(); }

    // CRC-16/MODBUS, bit by bit.
    static uint16_t crc16(const uint8_t* data, size_t length) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < length; ++i) {
            crc ^= data[i];
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
        return crc;
    }

private:
    static uint32_t floatBits(float value) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }

    void run() {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!m_stop) {
            const int length = modbus_receive(m_ctx, query);
            if (length <= 0) {
                continue;  // time-out, a frame for another slave, or a broken frame
            }
            const ModbusRequest request{query[0], query[1], static_cast<uint16_t>((query[2] << 8) | query[3]),
                                        static_cast<uint16_t>((query[4] << 8) | query[5])};
            std::lock_guard<std::mutex> lock(m_mutex);
            const size_t index = m_requests.size();
            m_requests.push_back(request);
            const PeerReply reply = m_policy ? m_policy(request, index) : PeerReply{};
            respond(query, length, request, reply);
        }
    }

    // The normal reply without its CRC.
    std::vector<uint8_t> normalReply(const ModbusRequest& r) const {
        std::vector<uint8_t> out{r.slave, r.function, static_cast<uint8_t>(2 * r.quantity)};
        const uint16_t* table = r.function == 3 ? m_map->tab_registers : m_map->tab_input_registers;
        const int count = r.function == 3 ? kHoldingCount : kInputCount;
        for (uint16_t i = 0; i < r.quantity; ++i) {
            const int reg = r.address + i;
            const uint16_t value = reg < count ? table[reg] : 0;
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value & 0xFF));
        }
        return out;
    }

    void writeRaw(std::vector<uint8_t> frame) {
        const uint16_t crc = crc16(frame.data(), frame.size());
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        m_pending = std::move(frame);
    }

    void respond(const uint8_t* query, int length, const ModbusRequest& r, const PeerReply& reply) {
        m_pending.clear();
        switch (reply.kind) {
            case PeerReply::Answer:
                modbus_reply(m_ctx, query, length, m_map);
                return;
            case PeerReply::Silent:
                return;
            case PeerReply::Exception:
                modbus_reply_exception(m_ctx, query, reply.code);
                return;
            case PeerReply::WrongSlave: {
                std::vector<uint8_t> frame = normalReply(r);
                frame[0] = static_cast<uint8_t>(r.slave + 1);
                writeRaw(frame);
                break;
            }
            case PeerReply::WrongFunction: {
                std::vector<uint8_t> frame = normalReply(r);
                frame[1] = r.function == 3 ? 4 : 3;
                writeRaw(frame);
                break;
            }
            case PeerReply::WrongByteCount: {
                std::vector<uint8_t> frame = normalReply(r);
                frame[2] = static_cast<uint8_t>(frame[2] + 2);
                writeRaw(frame);
                break;
            }
            case PeerReply::BadCrc:
                writeRaw(normalReply(r));
                m_pending.back() ^= 0xFF;
                break;
            case PeerReply::Truncated:
                writeRaw(normalReply(r));
                m_pending.resize(reply.length);
                break;
        }
        const int fd = modbus_get_socket(m_ctx);
        size_t done = 0;
        while (done < m_pending.size()) {
            const ssize_t n = ::write(fd, m_pending.data() + done, m_pending.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

    std::filesystem::path m_port;
    int m_slave;
    modbus_t* m_ctx = nullptr;
    modbus_mapping_t* m_map = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::function<PeerReply(const ModbusRequest&, size_t)> m_policy;
    std::vector<ModbusRequest> m_requests;
    std::vector<uint8_t> m_pending;
};

}  // namespace testsupport
