// Command payloads from the MQTT broker, applied to three charge points without vehicles: no
// payload breaks the service or authorises a charge point, a well-formed authorisation of a
// known charge point leaves it waiting for its vehicle, and a deauthorisation afterwards
// leaves none authorised.

#include <nlohmann/json.hpp>

#include <string>

#include "charge_points.h"
#include "kesl/protocol/mqtt_protocol_service.h"

namespace {

// The charge point a well-formed targeted authorisation names, or 0.
uint32_t namedTarget(const std::string& payload) {
    const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    if (!message.is_object()) return 0;
    const auto cmd = message.find("cmd");
    const auto token = message.find("token");
    const auto id = message.find("internal_id");
    if (cmd == message.end() || *cmd != "authorize" || token == message.end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty() || token->get_ref<const std::string&>()[0] == '\0' ||
        id == message.end() || !id->is_number_unsigned()) {
        return 0;
    }
    for (uint32_t known : kesl::fuzz::kChargePointIds) {
        if (id->get<uint64_t>() == known) return known;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    kesl::fuzz::registerChargePoints();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kesl::fuzz::resetChargePoints(nullptr, 0);
    const std::string payload(reinterpret_cast<const char*>(data), size);
    kesl::protocol::applyMqttCommand(zyl::String(payload.data(), payload.size()));

    const uint32_t target = namedTarget(payload);
    for (uint32_t id : kesl::fuzz::kChargePointIds) {
        kesl::cp::general::GeneralStatus status;
        kesl::cp::GeneralCPManager::instance().userGetStatus(kesl::cp::InternalId(id), status);
        if (id == target) {
            // Without a vehicle the authorisation waits for one.
            kesl::fuzz::check(status.auth_pending.value() && !status.authorized.value(),
                              "a named charge point does not wait for its vehicle:", payload);
        } else {
            kesl::fuzz::check(!status.authorized.value(), "a charge point was authorised:", payload);
        }
    }
    kesl::protocol::applyMqttCommand(zyl::String(R"({"cmd":"deauthorize"})"));
    for (uint32_t id : kesl::fuzz::kChargePointIds) {
        kesl::fuzz::check(!kesl::fuzz::authorized(kesl::cp::InternalId(id)), "deauthorisation left one authorised:",
                          payload);
    }
    return 0;
}
