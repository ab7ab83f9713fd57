#include "drivers/board/rs485_manager.h"

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/thread.h"

namespace zyl::driver::board {
namespace {

constexpr int kOpenAttempts = 10;
constexpr long kOpenRetryPauseMs = 300;

uint32_t charSizeCode(uint8_t bits) {
    switch (bits) {
        case 5: return 3;
        case 6: return 2;
        case 7: return 1;
        default: return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// RS485Channel

RS485Channel::RS485Channel(unsigned int channelId, bool dummy)
    : m_channelId(channelId), m_dummy(dummy), m_dummyActive(dummy) {}

// The dummy worker reads this object's members, so the bus stops before they go.
RS485Channel::~RS485Channel() { stop(); }

bool RS485Channel::start(const RS485ChannelConfig& config) {
    if (m_dummy) {
        m_dummyActive.store(config.enabled);
        LOG_INFO("RS485 Channel {} (DUMMY) started", m_channelId);
        startWorker(&RS485Channel::dummyWorker);
        return true;
    }
    UARTConfig uart;
    uart.baudRate = config.baudRate;
    uart.parity = config.parity;
    uart.stopBits = config.stopBits;
    uart.charSize = charSizeCode(config.charSize);
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        if (RS485::start(config.serialPort, uart)) {
            LOG_INFO("RS485 Channel {} started on {}", m_channelId, config.serialPort.native());
            return true;
        }
        if (attempt < kOpenAttempts) {
            zyl::thread::sleepFor(kOpenRetryPauseMs);
        }
    }
    LOG_ERROR("RS485 Channel {} failed to open {} after {} attempts", m_channelId, config.serialPort.native(),
              kOpenAttempts);
    return false;
}

void RS485Channel::dummyWorker(const zyl::RunnableBase::Params* params, RS485* bus) {
    zyl::_Assert(params != nullptr && bus != nullptr, ZYL_FILE_NAME, __LINE__);
    auto* channel = static_cast<RS485Channel*>(bus);
    LOG_INFO("RS485 Dummy Channel {} worker started", channel->m_channelId);
    try {
        while (!params->stopRequested.load()) {
            channel->processPendingDetaches();
            const bool active = channel->m_dummyActive.load();
            if (active) {
                channel->serveDueSlaves(true);
            }
            channel->waitForWork(params, active);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Exception caught: {}", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception caught");
    }
    channel->workerExit();
    LOG_INFO("RS485 Dummy Channel {} worker stopped", channel->m_channelId);
}

// ---------------------------------------------------------------------------
// RS485Manager

RS485Manager::RS485Manager() { LOG_INFO("RS485Manager created"); }

RS485Manager::~RS485Manager() { stopAll(); }

RS485Manager& RS485Manager::instance() {
    static RS485Manager manager;
    return manager;
}

bool RS485Manager::initChannel(const RS485ChannelConfig& config) {
    if (config.channelId >= RS485_CHANNEL_COUNT) {
        LOG_ERROR("RS485Manager: Invalid channel ID {}", config.channelId);
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_channels.count(config.channelId) != 0) {
        LOG_WARN("RS485Manager: Channel {} already initialized", config.channelId);
        return false;
    }
    const bool dummy = config.channelId == RS485_CHANNEL_DUMMY || config.dummy;
    auto channel = std::make_shared<RS485Channel>(config.channelId, dummy);
    if (!channel->start(config)) {
        LOG_ERROR("RS485Manager: Failed to start channel {}", config.channelId);
        return false;
    }
    m_channels[config.channelId] = std::move(channel);
    m_configs[config.channelId] = config;
    LOG_INFO("RS485Manager: Channel {} initialized", config.channelId);
    return true;
}

std::shared_ptr<RS485Channel> RS485Manager::getChannel(unsigned int id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_channels.find(id);
    return it != m_channels.end() ? it->second : nullptr;
}

bool RS485Manager::isChannelAvailable(unsigned int id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_channels.find(id);
    return it != m_channels.end() && it->second->isAvailable();
}

zyl::Optional<RS485ChannelConfig> RS485Manager::getChannelConfig(unsigned int id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_configs.find(id);
    if (it == m_configs.end()) {
        return {};
    }
    return it->second;
}

std::vector<unsigned int> RS485Manager::getActiveChannels() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    std::vector<unsigned int> ids;
    for (const auto& entry : m_channels) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool RS485Manager::stopChannel(unsigned int id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        return false;
    }
    it->second->stop();
    m_channels.erase(it);
    m_configs.erase(id);
    LOG_INFO("RS485Manager: Channel {} stopped", id);
    return true;
}

RS485Manager::RestartE RS485Manager::restartChannel(const RS485ChannelConfig& next) {
    const unsigned int id = next.channelId;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        return RestartE::NotFound;
    }
    const std::shared_ptr<RS485Channel> old = it->second;
    const RS485ChannelConfig previous = m_configs.count(id) != 0 ? m_configs[id] : next;
    old->stop();
    LOG_INFO("RS485Manager: Channel {} stopped", id);
    // A channel of the other kind (dummy or not) needs a bus object of its own.
    const bool dummy = id == RS485_CHANNEL_DUMMY || next.dummy;
    const std::shared_ptr<RS485Channel> channel =
        dummy == old->isDummy() ? old : std::make_shared<RS485Channel>(id, dummy);
    if (channel->start(next)) {
        m_channels[id] = channel;
        m_configs[id] = next;
        LOG_INFO("RS485Manager: Channel {} initialized", id);
        return RestartE::Restarted;
    }
    LOG_ERROR("RS485Manager: Failed to start channel {}", id);
    if (old->start(previous)) {
        m_configs[id] = previous;
        LOG_WARN("RS485Manager: Channel {} runs its previous settings again", id);
        return RestartE::Restored;
    }
    m_channels.erase(id);
    m_configs.erase(id);
    LOG_ERROR("RS485Manager: Channel {} could not be started again", id);
    return RestartE::Down;
}

void RS485Manager::stopAll() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    for (auto& entry : m_channels) {
        entry.second->stop();
    }
    m_channels.clear();
    m_configs.clear();
    LOG_INFO("RS485Manager: All channels stopped");
}

void RS485Manager::removeChannel(unsigned int id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        return;
    }
    // Holders of the bus may keep the object; it must not keep running for them.
    it->second->stop();
    m_channels.erase(it);
    m_configs.erase(id);
    LOG_INFO("RS485Manager: Channel {} removed", id);
}

}  // namespace zyl::driver::board
