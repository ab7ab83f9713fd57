// Card-reader endpoints: add, edit and remove a reader, and the whole RFID settings record.
// Each change is one RFID manager edit: the copy, the change and its application (sync
// versions, tombstones, the "rfid" save, the rebuilt readers) under the manager's lifecycle
// lock, so concurrent changes never lose one another. A failed save answers 500.

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/http/field_rows.h"
#include "kesl/http/serial_path.h"
#include "kesl/rfid/rfid_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using kesl::rfid::RFIDConfig;
using kesl::rfid::RFIDManager;
using kesl::rfid::RFIDManagerConfig;
using logging::Level;
namespace f = fields;
namespace rd = zyl::driver::rfid;

namespace {

zyl::String zText(const json& value) {
    const std::string& text = value.get_ref<const std::string&>();
    return zyl::String(text.c_str(), text.size());
}

// A whole number of the unsigned 32-bit range; InvalidArguments otherwise.
uint32_t number32(const json& value, const char* key) { return checkedNumber<uint32_t>(value, key, UINT32_MAX); }

// "bus_id": a text's leading decimal number (std::stoul, which throws without one), or a number.
uint32_t busId(const json& value) {
    if (value.is_string()) return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 10));
    return number32(value, "bus_id");
}

// One body key of the reader endpoints: the kinds it accepts and how it sets the record.
// "manufacturer" and "model" are read by the add itself (the simulator alias); the edit
// never changes them.
struct ReaderKey {
    const char* key;
    unsigned kinds;
    bool addOnly;
    void (*set)(RFIDConfig& reader, const json& value);
};

const ReaderKey kReaderKeys[] = {
    {"manufacturer", f::kString, true, nullptr},
    {"model", f::kString, true, nullptr},
    {"connection_type", f::kString, false,
     [](RFIDConfig& r, const json& v) { r.communication.set(rd::stringToRFIDConnectionType(zText(v))); }},
    {"communication", f::kString, false,
     [](RFIDConfig& r, const json& v) { r.communication.set(rd::stringToRFIDConnectionType(zText(v))); }},
    {"serial_port", f::kString, false, [](RFIDConfig& r, const json& v) { r.serial.set(zText(v)); }},
    {"bus_id", f::kString | f::kNumber, false, [](RFIDConfig& r, const json& v) { r.rs485_id.set(busId(v)); }},
    {"rs485_id", f::kNumber, false, [](RFIDConfig& r, const json& v) { r.rs485_id.set(number32(v, "rs485_id")); }},
    {"rs485_channel_id", f::kNumber, false, [](RFIDConfig& r, const json& v) { r.rs485_channel_id.set(number32(v, "rs485_channel_id")); }},
    {"speaker_volume", f::kNumber, false, [](RFIDConfig& r, const json& v) { r.speaker_volume.set(number32(v, "speaker_volume")); }},
    {"enable", f::kBool, false, [](RFIDConfig& r, const json& v) { r.enable.set(v.get<bool>()); }},
};

const ReaderKey& readerKey(const char* key) {
    for (const ReaderKey& row : kReaderKeys) {
        if (std::string(row.key) == key) return row;
    }
    throw std::logic_error(std::string("no reader key ") + key);
}

// The value under `key` when present with a kind the row accepts; null otherwise.
const json* accepted(const json& body, const ReaderKey& row) {
    const auto it = body.is_object() ? body.find(row.key) : body.end();
    if (it == body.end() || (f::kindOf(*it) & row.kinds) == 0) return nullptr;
    return &*it;
}

// Add: a present key of a kind its row does not accept raises the JSON library's type error
// ("bus_id" of another kind is ignored).
void refuseMisfits(const json& body) {
    if (!body.is_object()) return;
    for (const ReaderKey& row : kReaderKeys) {
        if (std::string(row.key) == "bus_id") continue;
        const auto it = body.find(row.key);
        if (it != body.end() && (f::kindOf(*it) & row.kinds) == 0) {
            throw json::type_error::create(302, std::string("type of \"") + row.key + "\" must not be " +
                                                    it->type_name(), &*it);
        }
    }
}

void applyKey(RFIDConfig& reader, const json& body, const char* key) {
    const ReaderKey& row = readerKey(key);
    if (const json* value = accepted(body, row)) row.set(reader, *value);
}

// A serial path named in the body: false (and the 400 answer) unless it is a station serial name.
bool serialPathTaken(Endpoint& ep, const json* path) {
    if (path == nullptr) return true;
    std::string why;
    if (checkSerialPath(path->get<std::string>(), &why)) return true;
    ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, why);
    ep.fail(400, "invalid_arguments");
    return false;
}

// The answer to a change that was applied but not saved.
void saveFailed(Endpoint& ep, zyl::ErrorE result) {
    ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(result));
    ep.reply = nullptr;
    ep.fail(500, errorToStatusString(result));
}

bool equalsNoCase(const std::string& a, const char* b) {
    const std::string other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i]))) {
            return false;
        }
    }
    return true;
}

// Status-style handlers whose JSON-library failures answer 400.
EndpointSpec readerSpec(const char* name) { return EndpointSpec{name, ReplyStyle::Status, nullptr, 400}; }

}  // namespace

void Impl::handleRFIDReaderAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec = readerSpec("handleRFIDReaderAdd");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
        refuseMisfits(body);
        RFIDConfig reader;
        if (const json* manufacturer = accepted(body, readerKey("manufacturer"))) {
            const json* model = accepted(body, readerKey("model"));
            const std::string modelText = model != nullptr ? model->get<std::string>() : std::string();
            if (equalsNoCase(manufacturer->get<std::string>(), "kesl_tech") && equalsNoCase(modelText, "simulator")) {
                reader.manufacturer.set(rd::ManufacturerE::virtual_);
                reader.model.set(rd::ModelE::virtual_);
                reader.communication.set(rd::ConnectionTypeE::virtual_);
            } else {
                reader.manufacturer.set(rd::stringToRFIDManufacturer(zText(*manufacturer)));
            }
        }
        if (const json* model = accepted(body, readerKey("model"))) {
            if (reader.model.value() != rd::ModelE::virtual_) reader.model.set(rd::stringToRFIDModel(zText(*model)));
        }
        // Later keys override earlier ones: "communication" over "connection_type", "rs485_id" over "bus_id".
        for (const char* key : {"connection_type", "communication", "serial_port", "bus_id", "rs485_id",
                                "rs485_channel_id", "speaker_volume", "enable"}) {
            applyKey(reader, body, key);
        }
        if (!serialPathTaken(ep, accepted(body, readerKey("serial_port")))) return;

        const InternalId id = InternalId::generate();
        reader.internal_id.set(id);
        const zyl::ErrorE applied = RFIDManager::instance().edit([&](RFIDManagerConfig& config) {
            config.readers_config.push_back(reader);
            return zyl::ErrorE::Ok;
        });
        if (applied != zyl::ErrorE::Ok) return saveFailed(ep, applied);
        ep.reply = {{"success", true}, {"internal_id", id.value()}};
    });
}

void Impl::handleRFIDReaderEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec = readerSpec("handleRFIDReaderEdit");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        InternalId id;
        if (ep.request().has_param("internal_id")) {
            const std::string text = ep.request().get_param_value("internal_id");
            const zyl::Optional<InternalId> whole = InternalId::fromString(zyl::String(text.c_str(), text.size()));
            // Else the leading decimal number, cut to 32 bits (std::stoul throws without one).
            id = whole.hasValue() ? *whole : InternalId(static_cast<uint32_t>(std::stoul(text, nullptr, 10)));
        } else {
            const auto it = body.is_object() ? body.find("internal_id") : body.end();
            const zyl::Optional<InternalId> parsed = it == body.end() ? zyl::Optional<InternalId>() : parseInternalId(*it);
            if (!parsed.hasValue()) {
                ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing internal_id", __LINE__);
                return ep.fail(400, "invalid_arguments");
            }
            id = *parsed;
        }
        if (!serialPathTaken(ep, accepted(body, readerKey("serial_port")))) return;

        bool found = false;
        const zyl::ErrorE applied = RFIDManager::instance().edit([&](RFIDManagerConfig& config) {
            for (RFIDConfig& reader : config.readers_config) {
                if (reader.internal_id.value() != id) continue;
                found = true;
                applyKey(reader, body, "enable");
                // "communication" only when "connection_type" is not a text.
                applyKey(reader, body, accepted(body, readerKey("connection_type")) ? "connection_type" : "communication");
                for (const char* key : {"serial_port", "bus_id", "rs485_id", "rs485_channel_id", "speaker_volume"}) {
                    applyKey(reader, body, key);
                }
                return zyl::ErrorE::Ok;
            }
            return zyl::ErrorE::NotFound;
        });
        if (!found) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] RFID reader {} not found", __LINE__, id.value());
            return ep.fail(404, "resource_not_found");
        }
        if (applied != zyl::ErrorE::Ok) return saveFailed(ep, applied);
        ep.reply = {{"success", true}, {"message", "RFID reader updated"}};
    });
}

void Impl::handleRFIDReaderRemove(const Request& req, Response& res) {
    static const EndpointSpec kSpec = readerSpec("handleRFIDReaderRemove");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("internal_id")) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing internal_id", __LINE__);
            return ep.fail(400, "invalid_arguments");
        }
        // Anything but an integer counts as 0, which no reader has.
        const zyl::Optional<InternalId> parsed = parseInternalId(body.at("internal_id"));
        const InternalId id = parsed.hasValue() ? *parsed : InternalId();
        bool found = false;
        const zyl::ErrorE applied = RFIDManager::instance().edit([&](RFIDManagerConfig& config) {
            std::vector<RFIDConfig> kept;
            for (const RFIDConfig& reader : config.readers_config) {
                if (reader.internal_id.value() == id) {
                    found = true;
                } else {
                    kept.push_back(reader);
                }
            }
            if (!found) return zyl::ErrorE::NotFound;
            config.readers_config = std::move(kept);
            return zyl::ErrorE::Ok;
        });
        if (!found) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] RFID reader not found", __LINE__);
            return ep.fail(404, "resource_not_found");
        }
        InternalId::release(id);
        if (applied != zyl::ErrorE::Ok) return saveFailed(ep, applied);
        ep.reply = {{"success", true}};
    });
}

void Impl::handleRFIDConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDConfigSet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        ENDPOINT_LOG(ep, Level::Warn, "RFIDConfigSet not fully implemented");
        bool refused = false;
        std::string badSerial;
        const zyl::ErrorE applied = RFIDManager::instance().edit([&](RFIDManagerConfig& config) {
            const RFIDManagerConfig before = config;
            if (config.deserialize(body) != zyl::ErrorE::Ok) {
                refused = true;
                return zyl::ErrorE::ParserError;
            }
            // A serial path the request changes must name a station serial port.
            for (const RFIDConfig& reader : config.readers_config) {
                const std::string serial(reader.serial.value().c_str(), reader.serial.value().length());
                bool unchanged = false;
                for (const RFIDConfig& old : before.readers_config) {
                    unchanged = unchanged || (old.internal_id.value() == reader.internal_id.value() &&
                                              reader.internal_id.value().value() != 0 &&
                                              old.serial.value() == reader.serial.value());
                }
                if (!unchanged && !checkSerialPath(serial, &badSerial)) return zyl::ErrorE::InvalidArgument;
            }
            return zyl::ErrorE::Ok;
        });
        if (refused) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(zyl::ErrorE::ParserError));
            return ep.fail(400, "general_error");
        }
        if (!badSerial.empty()) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, badSerial);
            return ep.fail(400, "invalid_arguments");
        }
        if (applied != zyl::ErrorE::Ok) return saveFailed(ep, applied);
    });
}

}  // namespace kesl::http
