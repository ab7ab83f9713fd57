// Card-reader simulator endpoints: a card presented to a virtual reader, which runs the whole
// card flow on the request's thread, and a virtual reader switched online or offline.

#include <string>

#include "kesl/database/kesl_database.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/rfid/uid_mask.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using logging::Level;
namespace rd = zyl::driver::rfid;

namespace {

void actionFailure(Endpoint& ep, int status, const char* error) {
    ep.status = status;
    ep.reply = {{"success", false}, {"error", error}};
}

}  // namespace

void Impl::handleRFIDSimulatorScan(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDSimulatorScan", ReplyStyle::Status, nullptr, 400};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("uid") || !body.at("uid").is_string() ||
            !body.contains("reader_internal_id")) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing uid or reader_internal_id", __LINE__);
            return ep.fail(400, "invalid_arguments");
        }
        const zyl::Optional<InternalId> readerId = parseInternalId(body.at("reader_internal_id"));
        if (!readerId.hasValue()) return actionFailure(ep, 400, "Invalid reader_internal_id");
        const std::string uid = body.at("uid").get<std::string>();
        ENDPOINT_LOG(ep, Level::Info, "RFID simulator scan with UID: {} on reader: {}", rfid::maskedUid(uid), readerId->value());

        const zyl::String card(uid.c_str(), uid.size());
        // Each request is one tap: the same card scanned again is presented again.
        rfid::RFIDManager::CardResult result;
        const zyl::ErrorE scanned = rfid::RFIDManager::instance().simulateScan(*readerId, card, true, &result);
        if (scanned == zyl::ErrorE::NotFound) return actionFailure(ep, 404, "Virtual reader not found");
        if (scanned != zyl::ErrorE::Ok) return actionFailure(ep, 409, "Reader is offline");

        // What the card flow decided, the central system's answer included
        if (!result.result.empty()) {
            ep.reply = {{"success", true}, {"card_result", result.result}};
            if (!result.reason.empty()) ep.reply["card_reason"] = result.reason;
            if (!result.action.empty()) ep.reply["card_action"] = result.action;
            return;
        }
        // The flow decided nothing: the local store's view of the card
        bool valid = false;
        bool exists = false;
        KESLDatabase::instance().validateRFIDCard(card, valid, exists);
        ep.reply = {{"success", true}, {"card_result", valid ? "accepted" : "rejected"}};
        if (!valid) ep.reply["card_reason"] = exists ? "deactivated" : "not_found";
    });
}

void Impl::handleRFIDSimulatorState(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDSimulatorState", ReplyStyle::Status, nullptr, 400};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("reader_internal_id") || !body.contains("state") ||
            !body.at("state").is_string()) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] Missing reader_internal_id or state", __LINE__);
            return ep.fail(400, "invalid_arguments");
        }
        const zyl::Optional<InternalId> readerId = parseInternalId(body.at("reader_internal_id"));
        if (!readerId.hasValue()) return actionFailure(ep, 400, "Invalid reader_internal_id");
        const std::string state = body.at("state").get<std::string>();
        ENDPOINT_LOG(ep, Level::Info, "RFID simulator set state: {} for reader: {}", state, readerId->value());
        const rd::RFIDConnectionStateE wanted =
            state == "online" ? rd::RFIDConnectionStateE::Online : rd::RFIDConnectionStateE::Offline;
        if (rfid::RFIDManager::instance().setReaderSimulatedState(*readerId, wanted) != zyl::ErrorE::Ok) {
            return actionFailure(ep, 404, "Virtual reader not found");
        }
        ep.reply = {{"success", true}};
    });
}

}  // namespace kesl::http
