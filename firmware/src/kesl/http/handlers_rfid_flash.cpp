// Card-reader firmware flashing: one Elatec TWN4 reader brought to the target firmware. The
// download server and the pinned image digests come from "services"."rfid_firmware"; the
// answer is a success only when the reader reports the target version afterwards.

#include <string>

#include "drivers/rfid/serial/elatec_firmware_updater.h"
#include "kesl/config/config_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/rfid/rfid_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using zyl::driver::rfid::ElatecFirmwareUpdater;

namespace {

// "services"."rfid_firmware": "download_base" (https base address) and "sha256" (an object of
// hexadecimal digests by firmware version).
struct FirmwareSource {
    std::string downloadBase = ElatecFirmwareUpdater::kDefaultDownloadBase;
    std::string pinnedDigest;
};

FirmwareSource firmwareSource(const char* version) {
    FirmwareSource source;
    const json services = kesl::ConfigManager::instance().getSection("services");
    const auto settings = services.find("rfid_firmware");
    if (settings == services.end() || !settings->is_object()) return source;
    const auto base = settings->find("download_base");
    if (base != settings->end() && base->is_string() && !base->get_ref<const std::string&>().empty()) {
        source.downloadBase = base->get<std::string>();
        while (!source.downloadBase.empty() && source.downloadBase.back() == '/') source.downloadBase.pop_back();
    }
    const auto pins = settings->find("sha256");
    if (pins != settings->end() && pins->is_object()) {
        const auto pin = pins->find(version);
        if (pin != pins->end() && pin->is_string()) source.pinnedDigest = pin->get<std::string>();
    }
    return source;
}

}  // namespace

void Impl::handleRFIDReaderFlashFirmware(const Request& req, Response& res) {
    static EndpointSpec spec = [] {
        EndpointSpec s{"handleRFIDReaderFlashFirmware", ReplyStyle::Status};
        s.exceptionLog = "RFID flash FW exception on line {}: {}";
        s.catchUnknown = false;
        return s;
    }();
    runEndpoint(spec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const auto it = body.is_object() ? body.find("internal_id") : body.end();
        if (it == body.end()) {
            ep.status = 400;
            ep.reply = {{"status", "invalid_arguments"}, {"error", "Missing internal_id"}};
            return;
        }
        const zyl::Optional<InternalId> id = parseInternalId(*it);
        if (!id.hasValue()) return ep.fail(400, "invalid_arguments");

        const FirmwareSource source = firmwareSource(ElatecFirmwareUpdater::kTargetVersion);
        ElatecFirmwareUpdater::StepE failed = ElatecFirmwareUpdater::StepE::None;
        const zyl::ErrorE found = rfid::RFIDManager::instance().withTwn4Reader(
            *id, [&](zyl::driver::rfid::TWN4Protocol& protocol) {
                ElatecFirmwareUpdater updater(protocol, zyl::String(source.downloadBase.c_str()));
                updater.pinDigest(source.pinnedDigest);
                // The reader is not asked first: the update always runs.
                failed = updater.checkAndUpdate(zyl::String());
            });
        if (found != zyl::ErrorE::Ok) {
            ep.status = 404;
            ep.reply = {{"success", false}, {"status", "resource_not_found"}};
            return;
        }
        if (failed != ElatecFirmwareUpdater::StepE::None) {
            ep.status = 500;
            ep.reply = {{"success", false},
                        {"status", "general_error"},
                        {"error", std::string(ElatecFirmwareUpdater::stepName(failed)) + " failed"}};
            return;
        }
        ep.reply = {{"success", true}, {"message", "Firmware flash scheduled"}, {"internal_id", id->value()}};
    });
}

}  // namespace kesl::http
