#include "kesl/kesl_rs485_service.h"

#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl {
namespace {

using zyl::driver::board::RS485Manager;

// An unsigned JSON integer that fits the field.
template <typename T>
bool readUnsigned(const nlohmann::json& entry, const char* key, T& field) {
    const auto it = entry.find(key);
    return it != entry.end() && config::readNumber(*it, field, config::Fraction::Refuse);
}

void readBool(const nlohmann::json& entry, const char* key, bool& field) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_boolean()) {
        field = it->get<bool>();
    }
}

}  // namespace

zyl::ErrorE RS485ChannelConfig::deserialize(const nlohmann::json& entry) {
    if (!entry.is_object()) {
        return zyl::ErrorE::ParserError;
    }
    if (entry.contains("channel_id") && !readUnsigned(entry, "channel_id", channelId)) {
        return zyl::ErrorE::InvalidArgument;
    }
    const auto port = entry.find("serial_port");
    if (port != entry.end() && port->is_string()) {
        serialPort = port->get<std::string>();
    }
    readUnsigned(entry, "baud_rate", baudRate);
    readUnsigned(entry, "parity", parity);
    readUnsigned(entry, "stop_bits", stopBits);
    readUnsigned(entry, "char_size", charSize);
    readBool(entry, "enabled", enabled);
    readBool(entry, "is_dummy", dummy);
    return zyl::ErrorE::Ok;
}

// The manager is created first so that it outlives the service at process exit.
RS485Service::RS485Service() { (void)RS485Manager::instance(); }

RS485Service::~RS485Service() { stop(); }

bool RS485Service::start() {
    if (m_running) {
        LOG_WARN("RS485 service already running");
        return true;
    }
    LOG_DEBUG("Starting RS485 service (channels from config.json)");
    if (!initDummyChannel()) {
        LOG_ERROR("Failed to initialize RS485 dummy channel");
    }
    if (ConfigManager::instance().initialized()) {
        _loadChannels();
    }
    RS485Manager& manager = RS485Manager::instance();
    const bool defaultAvailable = manager.isChannelAvailable(1);
    const size_t total = manager.getActiveChannels().size();
    if (m_dummyReady || defaultAvailable || total > 0) {
        m_running = true;
        LOG_INFO("RS485 service started (default channel: {}, dummy channel: {}, total channels: {})",
                 defaultAvailable ? "available" : "unavailable", m_dummyReady ? "available" : "unavailable", total);
        return true;
    }
    m_running = false;
    LOG_ERROR("RS485 service failed to start - no channels available");
    return false;
}

void RS485Service::_loadChannels() {
    try {
        const nlohmann::json section = ConfigManager::instance().getSection("rs485");
        if (!section.is_object()) {
            return;
        }
        const auto channels = section.find("channels");
        if (channels == section.end() || !channels->is_array()) {
            return;
        }
        RS485Manager& manager = RS485Manager::instance();
        for (const nlohmann::json& element : *channels) {
            RS485ChannelConfig entry;
            const zyl::ErrorE parsed = entry.deserialize(element);
            if (parsed == zyl::ErrorE::InvalidArgument) {
                LOG_WARN("RS485: Skipping channel entry with invalid channel_id {} in config.json",
                         element.at("channel_id").dump());
                continue;
            }
            if (parsed != zyl::ErrorE::Ok) {
                LOG_WARN("RS485: Failed to deserialize channel config from config.json");
                continue;
            }
            if (entry.channelId == zyl::driver::board::RS485_CHANNEL_DUMMY) {
                continue;
            }
            if (manager.getChannel(entry.channelId)) {
                manager.removeChannel(entry.channelId);
            }
            if (initChannel(entry)) {
                LOG_INFO("RS485: Loaded channel {} from config.json (port: {})", entry.channelId,
                         entry.serialPort.native());
            } else {
                LOG_WARN("RS485: Failed to init channel {} from config.json", entry.channelId);
            }
        }
    } catch (const std::exception& e) {
        LOG_WARN("RS485: Error loading channels from config: {}", e.what());
    }
}

void RS485Service::stop() {
    if (!m_running) {
        return;
    }
    LOG_DEBUG("Stopping RS485 service...");
    RS485Manager::instance().stopAll();
    m_running = false;
    m_dummyReady = false;
    LOG_INFO("RS485 service stopped");
}

bool RS485Service::available() const { return m_running && RS485Manager::instance().isChannelAvailable(1); }

bool RS485Service::initChannel(const RS485ChannelConfig& config) {
    if (!config.dummy && config.serialPort.empty()) {
        LOG_WARN("RS485: channel {} has no serial_port configured — skipping. Set rs485.channels[].serial_port in "
                 "config.json.",
                 config.channelId);
        return false;
    }
    zyl::driver::board::RS485ChannelConfig board;
    board.channelId = config.channelId;
    board.serialPort = config.serialPort;
    board.baudRate = config.baudRate;
    board.parity = config.parity;
    board.stopBits = config.stopBits;
    board.charSize = config.charSize;
    board.enabled = config.enabled;
    board.dummy = config.dummy;
    return RS485Manager::instance().initChannel(board);
}

bool RS485Service::initDummyChannel() {
    if (m_dummyReady) {
        return true;
    }
    RS485ChannelConfig dummy;
    dummy.channelId = zyl::driver::board::RS485_CHANNEL_DUMMY;
    dummy.serialPort.clear();
    dummy.baudRate = 9600;
    dummy.parity = 0;
    dummy.stopBits = 0;
    dummy.charSize = 8;
    dummy.enabled = true;
    dummy.dummy = true;
    if (!initChannel(dummy)) {
        return false;
    }
    m_dummyReady = true;
    LOG_DEBUG("RS485 dummy channel initialized for development");
    return true;
}

}  // namespace kesl
