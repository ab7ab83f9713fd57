// Energy-meter list changes (add, whole-list config, remove) and the simulated meter's scenario.
// Every list change is one read-modify-write of the meter manager (EnergymeterManager::edit), so
// concurrent changes neither lose nor tombstone each other's meters.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drivers/energymeter/energymeter_types.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/http/field_rows.h"
#include "kesl/http/serial_path.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_zone.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using logging::Level;
namespace em = zyl::driver::energymeter;

namespace {

// How a key is taken; No: the endpoint does not read it.
enum class Read {
    No,
    Text,        // a string; another type raises the JSON type error
    TextIfText,  // only when a string
    Number,      // unsigned 32-bit as the JSON library converts (negatives wrap, fractions cut)
    Flag,        // a boolean; another type raises the JSON type error
    PairedId,    // only when a number: an integer gives the charge point, a fraction none
    Zone,        // an LED zone index, anything else none
};

enum class Field {
    Manufacturer, Model, Communication, Usage, Ip, IpPort, SerialPort, Rs485Id, Rs485Channel, EvseId,
    PulsesPerKwh, GpioPin, PulseMode, LedZone, Enable, UserAdded, Name,
};

struct MeterRow {
    const char* key;
    Field field;
    Read onAdd;     // /energymeter/add
    Read onConfig;  // each element of /energymeter/config
};

// The request keys of a meter record in the order they are read; of two keys for one field the
// later one wins. The two columns give the two endpoints' key sets.
const std::vector<MeterRow>& meterRows() {
    static const std::vector<MeterRow> rows = {
        {"manufacturer", Field::Manufacturer, Read::Text, Read::Text},
        {"model", Field::Model, Read::Text, Read::Text},
        {"communication", Field::Communication, Read::Text, Read::Text},
        {"connection_type", Field::Communication, Read::Text, Read::No},
        {"ip", Field::Ip, Read::Text, Read::Text},
        {"ip_address", Field::Ip, Read::Text, Read::No},
        {"rs485_id", Field::Rs485Id, Read::Number, Read::Number},
        {"modbus_address", Field::Rs485Id, Read::Number, Read::No},
        {"rs485_channel_id", Field::Rs485Channel, Read::Number, Read::Number},
        {"evse_id", Field::EvseId, Read::PairedId, Read::PairedId},
        {"pulses_per_kwh", Field::PulsesPerKwh, Read::Number, Read::Number},
        {"gpio_pin_for_pulses", Field::GpioPin, Read::Number, Read::Number},
        {"pulse_mode", Field::PulseMode, Read::TextIfText, Read::TextIfText},
        {"ip_port", Field::IpPort, Read::Number, Read::Number},
        {"serial_port", Field::SerialPort, Read::Text, Read::Text},
        {"led_zone_index", Field::LedZone, Read::Zone, Read::Zone},
        {"enable", Field::Enable, Read::Flag, Read::Flag},
        {"user_added", Field::UserAdded, Read::No, Read::Flag},
        {"name", Field::Name, Read::TextIfText, Read::Text},
        {"usage", Field::Usage, Read::TextIfText, Read::No},
    };
    return rows;
}

zyl::String text(const json& value) {
    const std::string given = value.get<std::string>();
    return zyl::String(given.c_str(), given.size());
}

void setField(EnergymeterConfig& c, Field field, const char* key, const json& v, Read read) {
    if (read == Read::TextIfText && !v.is_string()) return;
    if (read == Read::PairedId && !v.is_number()) return;
    switch (field) {
        case Field::Manufacturer: c.manufacturer.set(em::stringToEmManufacturer(text(v))); break;
        case Field::Model: c.model.set(em::stringToEmModel(text(v))); break;
        case Field::Communication: c.communication.set(em::stringToEmConnectionType(text(v))); break;
        case Field::Usage: c.usage.set(em::stringToEmUsage(text(v))); break;
        case Field::Ip: c.ip.set(text(v)); break;
        case Field::SerialPort: c.serial_port.set(text(v)); break;
        case Field::Name: c.name.set(text(v)); break;
        case Field::PulseMode: c.pulse_mode.set(em::stringToEmPulseMode(text(v))); break;
        case Field::IpPort: c.ip_port.set(checkedNumber<uint32_t>(v, key, UINT16_MAX)); break;
        case Field::Rs485Id: c.rs485_id.set(checkedNumber<uint32_t>(v, key, UINT32_MAX)); break;
        case Field::Rs485Channel: c.rs485_channel_id.set(checkedNumber<uint32_t>(v, key, UINT32_MAX)); break;
        case Field::PulsesPerKwh: c.pulses_per_kwh.set(checkedNumber<uint32_t>(v, key, UINT32_MAX)); break;
        case Field::GpioPin: c.gpio_pin_for_pulses.set(checkedNumber<uint32_t>(v, key, UINT16_MAX)); break;
        case Field::EvseId: {
            const zyl::Optional<InternalId> id = parseInternalId(v);
            if (id.hasValue()) c.evse_id.set(id);
            break;
        }
        case Field::LedZone: c.led_zone_index.set(parseLedZoneIndex(v)); break;
        case Field::Enable: c.enable.set(v.get<bool>()); break;
        case Field::UserAdded: c.user_added.set(v.get<bool>()); break;
    }
}

// A record from the defaults and the keys the endpoint reads; raises the JSON type errors, and
// InvalidArguments for a body that is not an object, a number outside its field or a serial
// port that is not a station serial device (checked on the whole text).
EnergymeterSet readMeter(const json& body, bool add) {
    EnergymeterSet record;
    if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
    for (const MeterRow& row : meterRows()) {
        const Read read = add ? row.onAdd : row.onConfig;
        if (read == Read::No) continue;
        const auto it = body.find(row.key);
        if (it == body.end()) continue;
        if (row.field == Field::SerialPort && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            std::string why;
            if (!checkSerialPath(it->get_ref<const std::string&>(), &why)) throw InvalidArguments(why);
        }
        setField(record, row.field, row.key, *it, read);
    }
    return record;
}

// A serial port named by the record must be a station serial device; empty means none.
bool serialPortTaken(Endpoint& ep, const EnergymeterConfig& record) {
    const zyl::String& port = record.serial_port.value();
    std::string why;
    if (port.empty() || checkSerialPath(std::string(port.c_str(), port.length()), &why)) return true;
    ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, why);
    ep.fail(400, "invalid_arguments");
    return false;
}

bool failed(Endpoint& ep, zyl::ErrorE result, int line) {
    if (result == zyl::ErrorE::Ok) return false;
    ep.log(Level::Warn, line, "HTTP service error [{}] {}", line, zylErrorToString(result));
    ep.fail(500, errorToStatusString(result));
    return true;
}

// The device's main meter loses an id that no meter has any more.
void forgetMainMeter(const std::set<uint32_t>& gone) {
    if (gone.empty()) return;
    KESLHTTPService::deviceManager().editConfig([&gone](DeviceConfig& config) {
        const zyl::Optional<InternalId> main = config.main_energymeter_internal_id.value();
        if (main.hasValue() && gone.count(main->value()) != 0) {
            config.main_energymeter_internal_id.set(zyl::Optional<InternalId>());
        }
    });
}

constexpr int kJsonErrorStatus = 400;

}  // namespace

void Impl::handleEnergymeterAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleEnergymeterAdd", ReplyStyle::Status, nullptr, kJsonErrorStatus};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        EnergymeterSet record = readMeter(ep.body(), true);
        if (!serialPortTaken(ep, record)) return;
        const bool makeMain = record.usage.value() == em::UsageE::enet_monitor;
        record.user_added.set(true);
        const InternalId id = InternalId::generate();
        record.internal_id.set(id);

        EnergymeterManager& meters = EnergymeterManager::instance();
        const zyl::ErrorE result = meters.edit([&record](std::vector<EnergymeterSet>& list) {
            list.push_back(record);
            return true;
        });
        if (result != zyl::ErrorE::Ok) {
            // Not stored: the meter leaves the running list again and its id is free.
            meters.edit([id](std::vector<EnergymeterSet>& list) {
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (it->internal_id.value() == id) {
                        list.erase(it);
                        return true;
                    }
                }
                return false;
            });
            InternalId::release(id);
            failed(ep, result, __LINE__);
            return;
        }

        if (makeMain) {
            const zyl::ErrorE marked = KESLHTTPService::deviceManager().editConfig(
                [id](DeviceConfig& config) { config.main_energymeter_internal_id.set(zyl::Optional<InternalId>(id)); });
            if (marked != zyl::ErrorE::Ok) {
                ENDPOINT_LOG(ep, Level::Warn, "Energymeter added but failed to mark as main: {}", zylErrorToString(marked));
            }
        }
        ep.reply["success"] = true;
        ep.reply["internal_id"] = id.value();
    });
}

void Impl::handleEnergymeterConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleEnergymeterConfigSet", ReplyStyle::Status, nullptr, kJsonErrorStatus};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const auto array = body.is_object() ? body.find("energymeter") : body.end();
        if (array == body.end() || !array->is_array()) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing energymeter array", __LINE__);
            return ep.fail(400, "invalid_arguments");
        }
        struct Entry {
            EnergymeterSet record;
            uint32_t named = 0;  // the "internal_id" the entry carries, 0 for none
        };
        std::vector<Entry> entries;
        for (const json& element : *array) {
            Entry entry{readMeter(element, false)};
            if (!serialPortTaken(ep, entry.record)) return;
            if (element.is_object()) {
                if (const auto id = element.find("internal_id"); id != element.end()) {
                    const zyl::Optional<InternalId> named = parseInternalId(*id);
                    entry.named = named.hasValue() ? named->value() : 0;
                }
            }
            entries.push_back(std::move(entry));
        }

        std::set<uint32_t> gone;
        const zyl::ErrorE result = EnergymeterManager::instance().edit([&](std::vector<EnergymeterSet>& list) {
            // An entry naming a meter of the list stays that meter: id, pause flag and the
            // manager's usage, so that unchanged settings keep their sync version.
            std::set<uint32_t> kept;
            std::vector<EnergymeterSet> next;
            for (const Entry& entry : entries) {
                EnergymeterSet record = entry.record;
                for (const EnergymeterSet& current : list) {
                    if (entry.named == 0 || current.internal_id.value().value() != entry.named ||
                        kept.count(entry.named) != 0) {
                        continue;
                    }
                    record.internal_id.set(current.internal_id.value());
                    record.pause_charging_on_connection_loss.set(current.pause_charging_on_connection_loss.value());
                    record.usage.set(current.usage.value());
                    kept.insert(entry.named);
                    break;
                }
                next.push_back(record);
            }
            gone.clear();
            for (const EnergymeterSet& current : list) {
                const uint32_t id = current.internal_id.value().value();
                if (id != 0 && kept.count(id) == 0) gone.insert(id);
            }
            list = std::move(next);
            return true;
        });
        if (failed(ep, result, __LINE__)) return;
        for (uint32_t id : gone) InternalId::release(InternalId(id));
        forgetMainMeter(gone);
        ep.reply["success"] = true;
    });
}

void Impl::handleEnergymeterRemove(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleEnergymeterRemove", ReplyStyle::Status, nullptr, kJsonErrorStatus};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const auto key = body.is_object() ? body.find("internal_id") : body.end();
        if (key == body.end()) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing internal_id", __LINE__);
            return ep.fail(400, "invalid_arguments");
        }
        const zyl::Optional<InternalId> parsed = parseInternalId(*key);
        const InternalId id = parsed.hasValue() ? *parsed : InternalId();
        bool found = false;
        const zyl::ErrorE result = EnergymeterManager::instance().edit([&](std::vector<EnergymeterSet>& list) {
            const size_t before = list.size();
            for (auto it = list.begin(); it != list.end();) {
                it = it->internal_id.value() == id ? list.erase(it) : it + 1;
            }
            found = list.size() != before;
            return found;
        });
        if (!found) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Energymeter not found", __LINE__);
            return ep.fail(404, "resource_not_found");
        }
        if (failed(ep, result, __LINE__)) return;
        InternalId::release(id);
        forgetMainMeter({id.value()});
        ep.reply["success"] = true;
    });
}

void Impl::handleEnergymeterSimulatorAction(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleEnergymeterSimulatorAction", ReplyStyle::Action, nullptr, kJsonErrorStatus};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const std::string id = body.value("internal_id", std::string());
        const std::string scenario = body.value("scenario", std::string());
        if (id.empty() || scenario.empty()) return ep.fail(400, "invalid_arguments", "Missing internal_id or scenario");
        if (!EnergymeterManager::instance().setSimulatorScenario(zyl::String(id.c_str()), zyl::String(scenario.c_str()))) {
            return ep.fail(404, "resource_not_found", "Simulator energymeter not found");
        }
        ep.reply["success"] = true;
    });
}

}  // namespace kesl::http
