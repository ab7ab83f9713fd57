// RS485 channels: list, add, edit, remove, and the stored "rs485"."channels" array. A change
// reads and checks the whole request before it touches a running channel; after it the owners
// of bus devices (meters, bus card readers, EVSE boards) put their devices on the bus again.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drivers/board/rs485_manager.h"
#include "drivers/energymeter/energymeter_types.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/manufacturer/didodoza/evse/kesl_evse_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/field_rows.h"
#include "kesl/http/serial_path.h"
#include "kesl/rfid/rfid_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using logging::Level;
using zyl::driver::board::RS485ChannelConfig;
using zyl::driver::board::RS485Manager;

namespace {

constexpr uint32_t kLastChannel = 15;
constexpr const char* kDummyName = "Dummy (Development)";

// The request keys of a channel's settings and how each is taken; absent keys keep the
// defaults of a new channel.
struct ChannelRow {
    const char* key;
    void (*apply)(RS485ChannelConfig& config, const json& value);
};

const std::vector<ChannelRow>& channelRows() {
    static const std::vector<ChannelRow> rows = {
        {"serial_port", [](RS485ChannelConfig& c, const json& v) { c.serialPort = v.get<std::string>(); }},
        {"baud_rate", [](RS485ChannelConfig& c, const json& v) { c.baudRate = checkedNumber<uint32_t>(v, "baud_rate", UINT32_MAX); }},
        {"char_size", [](RS485ChannelConfig& c, const json& v) { c.charSize = checkedNumber<uint8_t>(v, "char_size", UINT8_MAX); }},
        {"enabled", [](RS485ChannelConfig& c, const json& v) { c.enabled = v.get<bool>(); }},
        {"parity",
         [](RS485ChannelConfig& c, const json& v) {
             if (v.is_string()) {
                 c.parity = static_cast<uint32_t>(Impl::parseParityString(v.get<std::string>()));
             } else if (v.is_number()) {
                 c.parity = checkedNumber<uint32_t>(v, "parity", 2u);
             }
         }},
        {"stop_bits", [](RS485ChannelConfig& c, const json& v) { c.stopBits = v.is_number() && v == 2 ? 1u : 0u; }},
    };
    return rows;
}

RS485ChannelConfig readChannel(const json& body, uint32_t id) {
    RS485ChannelConfig config;
    config.channelId = id;
    config.serialPort = "/dev/ttyAMA1";
    for (const ChannelRow& row : channelRows()) {
        if (const auto it = body.find(row.key); it != body.end()) row.apply(config, *it);
    }
    return config;
}

uint32_t channelId(const json& body) {
    const auto it = body.is_object() ? body.find("channel_id") : body.end();
    return it == body.end() ? 0u : checkedNumber<uint32_t>(*it, "channel_id", UINT32_MAX);
}

const char* parityWord(uint32_t parity) { return parity == 2 ? "even" : parity == 1 ? "odd" : "none"; }

// The channel number of a stored entry; none when it has no usable one.
zyl::Optional<uint32_t> storedId(const json& entry) {
    const auto id = entry.is_object() ? entry.find("channel_id") : entry.end();
    if (id == entry.end() || !id->is_number_integer() || id->get<int64_t>() < 0 || id->get<int64_t>() > kLastChannel) {
        return {};
    }
    return static_cast<uint32_t>(id->get<int64_t>());
}

json storedEntry(const RS485ChannelConfig& c) {
    return {{"channel_id", c.channelId}, {"serial_port", c.serialPort.string()}, {"baud_rate", c.baudRate},
            {"parity", c.parity},        {"stop_bits", c.stopBits},              {"char_size", c.charSize},
            {"enabled", c.enabled},      {"is_dummy", c.dummy}};
}

// Rewrites "rs485"."channels": the running channels 1 to 15, and the stored entries of channels
// that do not run (they failed to start), except `dropped`. Ascending channel order; entries
// without a channel number stay at the end.
zyl::ErrorE saveRS485ChannelConfigs(uint32_t dropped = 0) {
    RS485Manager& manager = RS485Manager::instance();
    std::map<uint32_t, json> running;
    for (unsigned int id : manager.getActiveChannels()) {
        if (id == zyl::driver::board::RS485_CHANNEL_DUMMY) continue;
        if (const zyl::Optional<RS485ChannelConfig> config = manager.getChannelConfig(id); config.hasValue()) {
            running[id] = storedEntry(*config);
        }
    }
    ConfigManager& configs = ConfigManager::instance();
    ConfigManager::Section section = configs.section("rs485");
    if (!section->is_object()) *section = json::object();
    std::map<uint32_t, json> entries = running;
    json unnumbered = json::array();
    if (const auto stored = section->find("channels"); stored != section->end() && stored->is_array()) {
        for (const json& entry : *stored) {
            const zyl::Optional<uint32_t> id = storedId(entry);
            if (!id.hasValue()) {
                unnumbered.push_back(entry);
            } else if (*id != zyl::driver::board::RS485_CHANNEL_DUMMY && *id != dropped) {
                entries.emplace(*id, entry);  // a running channel's entry wins
            }
        }
    }
    json channels = json::array();
    for (auto& [id, entry] : entries) channels.push_back(std::move(entry));
    for (json& entry : unnumbered) channels.push_back(std::move(entry));
    (*section)["channels"] = std::move(channels);
    configs.markDirty();
    const zyl::ErrorE saved = configs.saveIfDirty();
    if (saved != zyl::ErrorE::Ok) LOG_ERROR("Failed to save RS485 channel config");
    return saved;
}

// Whether "rs485"."channels" holds an entry for channel `id` (one that did not start).
bool storedChannel(uint32_t id) {
    ConfigManager::ConstSection section = ConfigManager::instance().sectionConst("rs485");
    const auto stored = section->is_object() ? section->find("channels") : section->end();
    if (stored == section->end() || !stored->is_array()) return false;
    for (const json& entry : *stored) {
        const zyl::Optional<uint32_t> number = storedId(entry);
        if (number.hasValue() && *number == id) return true;
    }
    return false;
}

// The owners put their bus devices on the channels as they now run.
void reattachBusDevices() {
    EnergymeterManager::instance().edit([](std::vector<EnergymeterSet>& list) {
        for (const EnergymeterSet& meter : list) {
            if (meter.communication.value() == zyl::driver::energymeter::ConnectionTypeE::modbus_rtu_rs485) return true;
        }
        return false;
    });
    rfid::RFIDManager::instance().reattachBusReaders();
    EVSEManager::instance().reattachBoards();
}

// The channel number of add and edit, or the 400 reply.
bool validChannel(Endpoint& ep, uint32_t id) {
    if (id >= 1 && id <= kLastChannel) return true;
    ep.fail(400, "invalid_arguments", "Invalid channel_id (must be 1-15)");
    return false;
}

bool validPort(Endpoint& ep, const RS485ChannelConfig& config) {
    std::string why;
    if (checkSerialPath(config.serialPort.string(), &why)) return true;
    ep.fail(400, "invalid_arguments", why);
    return false;
}

bool saved(Endpoint& ep, uint32_t dropped = 0) {
    if (saveRS485ChannelConfigs(dropped) == zyl::ErrorE::Ok) return true;
    ep.fail(500, "general_error", "Failed to save RS485 channel config");
    return false;
}

}  // namespace

void Impl::handleRS485ChannelList(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRS485ChannelList", ReplyStyle::Status, nullptr, 500, 500,
                                    "RS485 channel list error: {1}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        RS485Manager& manager = RS485Manager::instance();
        const std::vector<unsigned int> ids = manager.getActiveChannels();
        json channels = json::array();
        const auto entry = [](unsigned int id, bool dummy, const zyl::Optional<RS485ChannelConfig>& config) {
            json out = {{"id", id},
                        {"is_dummy", dummy},
                        {"name", dummy ? std::string(kDummyName) : "Channel " + std::to_string(id)},
                        {"serial_port", ""},
                        {"baud_rate", 0},
                        {"parity", "none"},
                        {"stop_bits", 1},
                        {"char_size", 8},
                        {"enabled", true}};
            if (config.hasValue()) {
                out["serial_port"] = config->serialPort.string();
                out["baud_rate"] = config->baudRate;
                out["parity"] = parityWord(config->parity);
                out["stop_bits"] = config->stopBits == 1 ? 2 : 1;
                out["char_size"] = config->charSize;
                out["enabled"] = config->enabled;
            }
            return out;
        };
        if (ids.empty() || ids.front() != zyl::driver::board::RS485_CHANNEL_DUMMY) {
            channels.push_back(entry(zyl::driver::board::RS485_CHANNEL_DUMMY, true, {}));
        }
        for (unsigned int id : ids) {
            const auto channel = manager.getChannel(id);
            channels.push_back(entry(id, channel && channel->isDummy(), manager.getChannelConfig(id)));
        }
        ep.reply["count"] = channels.size();
        ep.reply["channels"] = std::move(channels);
    });
}

void Impl::handleRS485ChannelAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRS485ChannelAdd", ReplyStyle::Ok, "RS485 channel add POST received: {}",
                                    500, 500, "RS485 channel add error: {1}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const uint32_t id = channelId(body);
        if (!validChannel(ep, id)) return;
        RS485Manager& manager = RS485Manager::instance();
        if (manager.getChannel(id)) return ep.fail(400, "invalid_arguments", "Channel already exists");
        const RS485ChannelConfig config = readChannel(body, id);
        if (!validPort(ep, config)) return;
        if (!manager.initChannel(config)) return ep.fail(500, "general_error", "Failed to initialize channel");
        reattachBusDevices();
        if (!saved(ep)) return;
        ENDPOINT_LOG(ep, Level::Info, "RS485 channel {} added successfully", id);
        ep.reply["ok"] = true;
    });
}

void Impl::handleRS485ChannelEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRS485ChannelEdit", ReplyStyle::Ok, "RS485 channel edit POST received: {}",
                                    500, 500, "RS485 channel edit error: {1}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const uint32_t id = channelId(body);
        if (!validChannel(ep, id)) return;
        RS485Manager& manager = RS485Manager::instance();
        if (!manager.getChannel(id)) return ep.fail(404, "resource_not_found", "Channel not found");
        const RS485ChannelConfig config = readChannel(body, id);
        if (!validPort(ep, config)) return;
        const RS485Manager::RestartE restarted = manager.restartChannel(config);
        if (restarted == RS485Manager::RestartE::NotFound) {
            return ep.fail(404, "resource_not_found", "Channel not found");
        }
        reattachBusDevices();
        if (restarted != RS485Manager::RestartE::Restarted) {
            return ep.fail(500, "general_error", "Failed to re-initialize channel with new config");
        }
        if (!saved(ep)) return;
        ENDPOINT_LOG(ep, Level::Info, "RS485 channel {} edited successfully", id);
        ep.reply["ok"] = true;
    });
}

void Impl::handleRS485ChannelRemove(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRS485ChannelRemove", ReplyStyle::Ok,
                                    "RS485 channel remove POST received: {}", 500, 500,
                                    "RS485 channel remove error: {1}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const uint32_t id = channelId(ep.body());
        if (id == zyl::driver::board::RS485_CHANNEL_DUMMY) {
            return ep.fail(400, "invalid_arguments", "Cannot remove dummy channel (channel 0)");
        }
        if (RS485Manager::instance().stopChannel(id)) {
            reattachBusDevices();
        } else if (!storedChannel(id)) {
            return ep.fail(404, "resource_not_found", "Channel not found");
        }
        if (!saved(ep, id)) return;
        ENDPOINT_LOG(ep, Level::Info, "RS485 channel {} removed successfully", id);
        ep.reply["ok"] = true;
    });
}

}  // namespace kesl::http
