// RFID endpoints: the reader catalogue, the readers with their connection state, the
// manager's configuration and status, and the card-load window.

#include <string>

#include "drivers/rfid/rfid_device_base.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
namespace rd = zyl::driver::rfid;

namespace {

json model(const char* name, const char* connection, const char* description) {
    return {{"model", name}, {"connection_types", json::array({connection})}, {"description", description}};
}

std::string text(const zyl::String& value) { return std::string(value.c_str(), value.length()); }

}  // namespace

void Impl::handleRFIDReaderSupportList(const Request& req, Response& res) {
    printRequest(req);
    const json list = json::array({
        {{"manufacturer", "netronix"},
         {"models", json::array({model("d4r", "rs485", "RFID reader for RS485 bus"),
                                 model("nano_us", "rs485", "Compact RFID reader for RS485 bus")})}},
        {{"manufacturer", "elatec"}, {"models", json::array({model("twn4", "serial", "USB/Serial RFID reader")})}},
        {{"manufacturer", "kesl_tech"},
         {"models", json::array({model("simulator", "virtual", "Virtual RFID reader for testing")})}},
    });
    writeJson(res, list);
    printRequestEnd(req);
}

void Impl::handleRFIDReaderListGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 141, [](json& reply) {
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        const rfid::RFIDManagerConfig config = manager.config();
        const rfid::RFIDManagerStatus status = manager.status();
        json readers = json::array();
        for (const rfid::RFIDConfig& reader : config.readers_config) {
            const char* state = "unknown";
            for (const rfid::RFIDStatus& entry : status.rfid_status_list) {
                if (entry.internal_id.value() == reader.internal_id.value()) {
                    state = entry.connection_state.value() == rd::RFIDConnectionStateE::Online ? "online" : "offline";
                    break;
                }
            }
            readers.push_back({
                {"internal_id", reader.internal_id.value().value()},
                {"manufacturer", reader.manufacturer.value() == rd::ManufacturerE::virtual_
                                     ? std::string("KESL tech")
                                     : text(rd::rfidManufacturerToString(reader.manufacturer))},
                {"model", reader.model.value() == rd::ModelE::virtual_ ? std::string("Simulator")
                                                                       : text(rd::rfidModelToString(reader.model))},
                {"communication", text(rd::rfidConnectionTypeToString(reader.communication))},
                {"serial", text(reader.serial.value())},
                {"rs485_id", reader.rs485_id.value()},
                {"rs485_channel_id", reader.rs485_channel_id.value()},
                {"speaker_volume", reader.speaker_volume.value()},
                {"enable", reader.enable.value()},
                {"connection_state", state},
            });
        }
        reply = {{"readers", readers}};
    });
}

void Impl::handleRFIDConfigGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 142, [](json& reply) { reply = rfid::RFIDManager::instance().config().serialize(); });
}

void Impl::handleRFIDStatusGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 143, [](json& reply) { reply = rfid::RFIDManager::instance().status().serialize(); });
}

void Impl::handleRFIDCardLoadStart(const Request& req, Response& res) {
    statusReplyHandler(req, res, 144, [](json& reply) {
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        manager.cardLoadStart();
        reply = manager.cardLoadStatus().serialize();
    });
}

void Impl::handleRFIDCardLoadStatus(const Request& req, Response& res) {
    statusReplyHandler(req, res, 145,
                       [](json& reply) { reply = rfid::RFIDManager::instance().cardLoadStatus().serialize(); });
}

void Impl::handleRFIDCardLoadCancel(const Request& req, Response& res) {
    statusReplyHandler(req, res, 146, [](json&) { rfid::RFIDManager::instance().cardLoadStop(); });
}

}  // namespace kesl::http
