#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "zyl/error.h"

namespace kesl {

// One entry of "rs485"."channels".
struct RS485ChannelConfig {
    uint32_t channelId = 1;
    std::filesystem::path serialPort;
    uint32_t baudRate = 9600;
    uint32_t parity = 0;
    uint32_t stopBits = 0;
    uint8_t charSize = 8;
    bool enabled = true;
    bool dummy = false;

    // ParserError when the entry is not an object; InvalidArgument when "channel_id" is
    // present but not an unsigned 32-bit integer (the entry names no channel); else Ok.
    // Keys that are missing or of another type keep their fields.
    zyl::ErrorE deserialize(const nlohmann::json& entry);
};

// Brings the RS485 channels up from the "rs485" section of config.json, always with the
// dummy channel 0 for development. Reached through zyl::Singleton<kesl::RS485Service>.
class RS485Service {
public:
    RS485Service();
    ~RS485Service();
    RS485Service(const RS485Service&) = delete;
    RS485Service& operator=(const RS485Service&) = delete;

    bool start();
    void stop();
    // Running, and channel 1 is available.
    bool available() const;
    bool initChannel(const RS485ChannelConfig& config);
    bool initDummyChannel();

    bool running() const { return m_running; }
    bool dummyReady() const { return m_dummyReady; }

private:
    void _loadChannels();

    bool m_running = false;
    bool m_dummyReady = false;
};

}  // namespace kesl
