#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "drivers/board/rs485.h"
#include "zyl/atomic.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"

namespace zyl::driver::board {

constexpr unsigned int RS485_CHANNEL_DUMMY = 0;
constexpr unsigned int RS485_CHANNEL_COUNT = 16;

struct RS485ChannelConfig {
    uint32_t channelId = 1;
    std::filesystem::path serialPort = "/dev/ttyUSB0";
    uint32_t baudRate = 9600;
    uint32_t parity = 0;
    uint32_t stopBits = 0;
    uint8_t charSize = 8;  // data bits
    bool enabled = true;
    bool dummy = false;
};

// A numbered bus. A dummy channel has no serial port: its worker runs the slaves'
// configuration and poll calls without a line (development mode).
class RS485Channel : public RS485 {
public:
    RS485Channel(unsigned int channelId, bool dummy);
    ~RS485Channel() override;

    bool start(const RS485ChannelConfig& config);

    static void dummyWorker(const zyl::RunnableBase::Params* params, RS485* bus);

    unsigned int channelId() const { return m_channelId; }
    bool isDummy() const { return m_dummy; }

private:
    uint32_t m_channelId;
    bool m_dummy;
    zyl::Atomic<bool> m_dummyActive;
};

// Registry of the started channels, keyed by channel id (0 to 15, 0 always a dummy channel).
// Channels are shared-owned: a bus handed out by getChannel, and every slave built on it,
// keeps the stopped bus object alive after the channel left the registry.
class RS485Manager {
public:
    static RS485Manager& instance();

    bool initChannel(const RS485ChannelConfig& config);
    std::shared_ptr<RS485Channel> getChannel(unsigned int id);
    bool isChannelAvailable(unsigned int id);
    // A copy of the stored configuration, taken under the manager mutex.
    zyl::Optional<RS485ChannelConfig> getChannelConfig(unsigned int id);
    std::vector<unsigned int> getActiveChannels() const;
    bool stopChannel(unsigned int id);
    // What restartChannel did.
    enum class RestartE { Restarted, Restored, NotFound, Down };
    // Runs a running channel on `next` instead of its settings, on the same bus object, so that
    // the devices built on the bus can be attached to it again (the stop detaches them). When
    // `next` cannot be started the previous settings run again (Restored); when those fail too
    // the channel is gone (Down).
    RestartE restartChannel(const RS485ChannelConfig& next);
    void stopAll();
    void removeChannel(unsigned int id);

    RS485Manager(const RS485Manager&) = delete;
    RS485Manager& operator=(const RS485Manager&) = delete;

private:
    RS485Manager();
    ~RS485Manager();

    mutable zyl::Mutex m_mutex;
    std::map<unsigned int, std::shared_ptr<RS485Channel>> m_channels;
    std::map<unsigned int, RS485ChannelConfig> m_configs;
};

}  // namespace zyl::driver::board
