// The cloud's commands on the station's components: charging sessions, cards, timers, charge-point,
// meter and LED settings, prices and the charging history.

#include <nlohmann/json.hpp>

#include "kesl/auth_timer_manager.h"
#include "kesl/cloud/cloud_com_adapter.h"
#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/error_status.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"
#include "zyl/time.h"

namespace kesl {

using cp::InternalId;
using cp::common::AuthorizedByE;
using nlohmann::json;
using zyl::ErrorE;

namespace {

// The arguments of a request: null when the request has none (an "args" that is not an object
// reads as having none of the members).
const json* argsOf(const json& request) {
    const auto args = request.find("args");
    return args == request.end() ? nullptr : &*args;
}

bool has(const json& object, const char* key) { return object.is_object() && object.contains(key); }

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool isUnsignedInteger(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// True, with `out` set, when the member is a number that T holds (an integral T: written as an
// integer); a member out of T's range is left alone like one of the wrong kind
template <typename T>
bool readMember(const json& source, const char* key, T& out) {
    const json* value = member(source, key);
    return value != nullptr && config::readNumber(*value, out, config::Fraction::Refuse);
}

// The two deprecation warnings of the pricing keys, each once per process per command.
struct PricingWarnings {
    bool both = false;
    bool alias = false;
};

// "price_per_kwh", else its older alias "fee_per_kwh"; true when one was a number.
bool readPrice(const json& source, float& price, PricingWarnings& warned) {
    const json* alias = member(source, "fee_per_kwh");
    if (readMember(source, "price_per_kwh", price)) {
        if (alias != nullptr && !warned.both) {
            warned.both = true;
            LOG_WARN("[Pricing] Both 'price_per_kwh' and 'fee_per_kwh' present; ignoring deprecated 'fee_per_kwh' (one-time WARN)");
        }
        return true;
    }
    if (readMember(source, "fee_per_kwh", price)) {
        if (!warned.alias) {
            warned.alias = true;
            LOG_WARN("[Pricing] 'fee_per_kwh' is deprecated; use 'price_per_kwh' (one-time WARN, accepted as alias through 3.1.66)");
        }
        return true;
    }
    return false;
}

// The pricing members shared by the charge-point edit and the price values command.
void applyPricing(const json& source, cp::general::UserConfig& config, PricingWarnings& warned) {
    float price = 0;
    if (readPrice(source, price, warned)) config.price_per_kwh.set(price);
    if (float fee = 0; readMember(source, "fee_per_session", fee)) config.fee.set(fee);
    if (const json* v = member(source, "fee_currency"); v && v->is_string()) {
        config.fee_currency.set(zyl::String(v->get<std::string>().c_str()));
    }
    if (float fee = 0; readMember(source, "fee_occupancy_after_charging_done", fee)) config.occupancy_fee.set(fee);
    if (uint32_t seconds = 0; readMember(source, "fee_occupancy_after_charging_done_sec", seconds)) {
        config.occupancy_fee_threshold.set(seconds);
    }
    if (float fee = 0; readMember(source, "fee_occupancy_after_session_start", fee)) {
        config.occupancy_fee_session_start.set(fee);
    }
    if (uint32_t seconds = 0; readMember(source, "fee_occupancy_after_session_start_sec", seconds)) {
        config.occupancy_fee_session_start_sec.set(seconds);
    }
}

// The source of a remote authorisation by the cloud's numbering, which is not the enumeration's.
AuthorizedByE authorizedByOf(const json* value) {
    if (value == nullptr) return AuthorizedByE::remote;
    switch (cloudcmd::requireUnsigned(*value, "authorized_by")) {
        case 1: return AuthorizedByE::not_charging;
        case 2: return AuthorizedByE::rfid;
        case 3: return AuthorizedByE::remote;
        case 4: return AuthorizedByE::auto_;
        case 5: return AuthorizedByE::ocpp;
        case 6: return AuthorizedByE::timer;
        case 7: return AuthorizedByE::remote;
        case 8: return AuthorizedByE::auto_;
        default: return AuthorizedByE::unknown;
    }
}

void sendInvalidId(CloudStreamComAdapter& adapter) {
    adapter._sendErrorResponse("Invalid internal_id format", ErrorE::InvalidArgument);
}

void sendFailure(CloudStreamComAdapter& adapter, const char* text, ErrorE result, ErrorE status) {
    adapter._sendResponse({{"error", text}, {"status", errorToStatusString(result)}}, status);
}

// The shared head of the four charging commands: args and token present; the token read.
bool chargingHead(CloudStreamComAdapter& adapter, const json& request, const char* kind, const char* command,
                  std::string& token) {
    const json* args = argsOf(request);
    if (args == nullptr) {
        LOG_ERROR("Charging {} command does not contain args", kind);
        adapter._sendErrorResponse(std::string("Missing parameter ") + command + "/args", ErrorE::MissingArgument);
        return false;
    }
    if (!has(*args, "token")) {
        LOG_ERROR("Charging {} command does not contain token", kind);
        adapter._sendErrorResponse(std::string("Missing parameter ") + command + "/args.token", ErrorE::MissingArgument);
        return false;
    }
    token = cloudcmd::requireString((*args)["token"], "token");
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Charging

void CloudStreamClient::processDevChrgAuthCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing authorize_charging_point:\n{}", cloudcmd::redactedDump(request, 4));
    std::string token;
    if (!chargingHead(adapter, request, "auth", "authorize_charging_point", token)) return;
    const json& args = request["args"];
    const AuthorizedByE source = authorizedByOf(member(args, "authorized_by"));

    static PricingWarnings warned;
    bool overrides = false;
    zyl::Optional<uint64_t> cap;
    cp::RegisteredCP::SessionPricing pricing;
    if (uint64_t energy = 0; readMember(args, "max_session_energy_wh", energy)) {
        cap = energy;
        overrides = true;
    }
    float price = 0;
    if (readPrice(args, price, warned)) {
        pricing.pricePerKwh = price;
        overrides = true;
    }
    const auto number = [&](const char* key, zyl::Optional<float>& out) {
        if (float value = 0; readMember(args, key, value)) {
            out = value;
            overrides = true;
        }
    };
    const auto seconds = [&](const char* key, zyl::Optional<unsigned int>& out) {
        if (uint32_t value = 0; readMember(args, key, value)) {
            out = value;
            overrides = true;
        }
    };
    number("fee_per_session", pricing.feePerSession);
    if (const json* v = member(args, "fee_currency"); v && v->is_string()) {
        pricing.feeCurrency = zyl::String(v->get<std::string>().c_str());
        overrides = true;
    }
    number("fee_occupancy_after_charging_done", pricing.feeOccupancyAfterChargingDone);
    seconds("fee_occupancy_after_charging_done_sec", pricing.feeOccupancyAfterChargingDoneSec);
    number("fee_occupancy_after_session_start", pricing.feeOccupancyAfterSessionStart);
    seconds("fee_occupancy_after_session_start_sec", pricing.feeOccupancyAfterSessionStartSec);

    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    ErrorE result;
    if (const json* idValue = member(args, "internal_id")) {
        uint32_t id = 0;
        if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
        if (overrides) {
            zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
            const auto found = cps.cps.find(InternalId(id));
            if (found == cps.cps.end()) {
                adapter._sendResponse({{"error", "Failed to apply session overrides"}, {"status", "resource_not_found"}},
                                      ErrorE::NotFound);
                return;
            }
            cp::RegisteredCP& record = found->second;
            if (cap) record.sessionEnergyCapWh = *cap;
            if (pricing.pricePerKwh) record.pricing.pricePerKwh = pricing.pricePerKwh;
            if (pricing.feePerSession) record.pricing.feePerSession = pricing.feePerSession;
            if (pricing.feeCurrency) record.pricing.feeCurrency = pricing.feeCurrency;
            if (pricing.feeOccupancyAfterChargingDone) {
                record.pricing.feeOccupancyAfterChargingDone = pricing.feeOccupancyAfterChargingDone;
            }
            if (pricing.feeOccupancyAfterChargingDoneSec) {
                record.pricing.feeOccupancyAfterChargingDoneSec = pricing.feeOccupancyAfterChargingDoneSec;
            }
            if (pricing.feeOccupancyAfterSessionStart) {
                record.pricing.feeOccupancyAfterSessionStart = pricing.feeOccupancyAfterSessionStart;
            }
            if (pricing.feeOccupancyAfterSessionStartSec) {
                record.pricing.feeOccupancyAfterSessionStartSec = pricing.feeOccupancyAfterSessionStartSec;
            }
        }
        result = cps.authorizeSession(zyl::String(token.c_str()), source, InternalId(id));
    } else {
        if (overrides) {
            LOG_WARN("Authorize without internal_id carried session overrides; ignoring — overrides require a target connector");
        }
        result = cps.authorizeSession(zyl::String(token.c_str()), source, zyl::Optional<InternalId>());
    }
    if (result == ErrorE::Ok) {
        adapter._sendOkResponse();
        return;
    }
    sendFailure(adapter, "Failed to authorize", result, ErrorE::RequestDenied);
}

void CloudStreamClient::processDevChrgDeauthCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing deauthorize_charging_point:\n{}", cloudcmd::redactedDump(request, 4));
    std::string token;
    if (!chargingHead(adapter, request, "deauth", "deauthorize_charging_point", token)) return;
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    ErrorE result;
    if (const json* idValue = member(request["args"], "internal_id")) {
        uint32_t id = 0;
        if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
        result = cps.deauthorize(InternalId(id), AuthorizedByE::unknown);
    } else {
        result = cps.deauthorize(zyl::String(token.c_str()));
    }
    if (result == ErrorE::Ok) {
        adapter._sendOkResponse();
        return;
    }
    sendFailure(adapter, "Failed to deauthorize", result, ErrorE::RequestDenied);
}

void CloudStreamClient::processDevChrgPauseCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing pause_charging_point:\n{}", cloudcmd::redactedDump(request, 4));
    std::string token;
    if (!chargingHead(adapter, request, "pause", "pause_charging_point", token)) return;
    for (cp::IVendorManager* vendor : cp::GeneralCPManager::instance().vendorManagers) {
        if (vendor->pauseCharging(zyl::String(token.c_str())) == ErrorE::Ok) {
            adapter._sendOkResponse();
            return;
        }
    }
    adapter._sendResponse({{"error", "Failed to pause charging"}, {"status", "resource_not_found"}}, ErrorE::RequestDenied);
}

void CloudStreamClient::processDevChrgResumeCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing resume_charging_point:\n{}", cloudcmd::redactedDump(request, 4));
    std::string token;
    if (!chargingHead(adapter, request, "resume", "resume_charging_point", token)) return;
    for (cp::IVendorManager* vendor : cp::GeneralCPManager::instance().vendorManagers) {
        if (vendor->resumeCharging(zyl::String(token.c_str())) == ErrorE::Ok) {
            adapter._sendOkResponse();
            return;
        }
    }
    adapter._sendResponse({{"error", "Failed to resume charging"}, {"status", "resource_not_found"}}, ErrorE::RequestDenied);
}

// ---------------------------------------------------------------------------------------------
// Cards

void CloudStreamClient::processRfidCardAddStatusCommand(CloudStreamComAdapter& adapter) {
    LOG_DEBUG("Processing rfid_card_add_status");
    const rfid::RFIDCardLoadStatus status = rfid::RFIDManager::instance().cardLoadStatus();
    adapter._sendResponse({{"data", status.serialize()}}, ErrorE::Ok);
}

void CloudStreamClient::processRfidCardAddCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing rfid_card_add:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) return (void)adapter._sendErrorResponse("Missing parameter rfid_card_add/args", ErrorE::MissingArgument);
    const json* uid = member(*args, "uid");
    if (uid == nullptr || !uid->is_string()) {
        adapter._sendErrorResponse("Missing parameter rfid_card_add/args.uid", ErrorE::MissingArgument);
        return;
    }
    rfid::RFIDCardData card;
    card.uid.set(zyl::String(uid->get<std::string>().c_str()));
    card.added_at.set(zyl::time::getUTCTimestamp().value() / 1000);
    if (const json* v = member(*args, "name"); v && v->is_string()) card.name.set(zyl::String(v->get<std::string>().c_str()));
    if (const json* v = member(*args, "expire_at"); v && v->is_number_integer()) {
        const int64_t expireAt = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                                         : v->get<int64_t>();
        card.expire_at.set(expireAt);
        card.expires.set(expireAt > 0);
    }
    if (const json* v = member(*args, "internal_id")) {
        uint32_t id = 0;
        if (cloudcmd::readInternalId(*v, id)) card.internal_id.set(InternalId(id));
    }
    InternalId newId;
    ErrorE result;
    {
        rfid::RFIDManager& cards = rfid::RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cards.mutex());
        result = cards._cardAdd(card, newId);
    }
    if (result == ErrorE::Ok) {
        adapter._sendResponse({{"data", {{"internal_id", newId.value()}}}}, ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to add RFID card", result, result);
}

void CloudStreamClient::processRfidCardEditCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing rfid_card_edit:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) return (void)adapter._sendErrorResponse("Missing parameter rfid_card_edit/args", ErrorE::MissingArgument);
    const json* idValue = member(*args, "internal_id");
    if (idValue == nullptr) {
        adapter._sendErrorResponse("Missing parameter rfid_card_edit/args.internal_id", ErrorE::MissingArgument);
        return;
    }
    uint32_t id = 0;
    if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
    const json* config = member(*args, "config");
    if (config == nullptr || !config->is_object()) {
        adapter._sendErrorResponse("Missing parameter rfid_card_edit/args.config", ErrorE::MissingArgument);
        return;
    }
    const json* name = member(*config, "name");
    int64_t expireAt = 0;
    const json* expire = readMember(*config, "expire_at", expireAt) ? member(*config, "expire_at") : nullptr;
    if (name == nullptr && expire == nullptr) {
        adapter._sendErrorResponse("No editable fields provided", ErrorE::MissingArgument);
        return;
    }
    rfid::RFIDCardData stored;
    if (KESLDatabase::instance().getRFIDCardByInternalId(InternalId(id), stored) != ErrorE::Ok) {
        adapter._sendResponse({{"error", "RFID card not found"}, {"status", "resource_not_found"}}, ErrorE::NotFound);
        return;
    }
    ErrorE result;
    {
        rfid::RFIDManager& cards = rfid::RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cards.mutex());
        rfid::RFIDCardConfig edited;
        edited.name.set(stored.name.value());
        edited.expire_at.set(stored.expire_at.value());
        edited.expires.set(stored.expires.value());
        edited.active.set(stored.active.value());
        if (name != nullptr && name->is_string()) edited.name.set(zyl::String(name->get<std::string>().c_str()));
        if (expire != nullptr) {
            edited.expire_at.set(expireAt);
            edited.expires.set(expireAt > 0);
        }
        edited.sync_version.set(nextSyncVersion());
        result = KESLDatabase::instance().editRFIDCard(stored.uid.value(), edited);
        if (result != ErrorE::Ok) {
            LOG_ERROR("RFID card \"{}\" cannot be edited {}", cloudcmd::maskUid(stored.uid.value()), zylErrorToString(result));
        }
    }
    if (result == ErrorE::Ok) {
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to edit RFID card", result, result);
}

void CloudStreamClient::processRfidCardDeleteCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing rfid_card_delete:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) return (void)adapter._sendErrorResponse("Missing parameter rfid_card_delete/args", ErrorE::MissingArgument);
    const json* idValue = member(*args, "internal_id");
    if (idValue == nullptr) {
        adapter._sendErrorResponse("Missing parameter rfid_card_delete/args.internal_id", ErrorE::MissingArgument);
        return;
    }
    uint32_t id = 0;
    if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
    rfid::RFIDCardData stored;
    if (KESLDatabase::instance().getRFIDCardByInternalId(InternalId(id), stored) != ErrorE::Ok) {
        adapter._sendResponse({{"error", "RFID card not found"}, {"status", "resource_not_found"}}, ErrorE::NotFound);
        return;
    }
    const ErrorE result = rfid::RFIDManager::instance().cardDelete(stored.uid.value());
    if (result == ErrorE::Ok) {
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to delete RFID card", result, result);
}

// ---------------------------------------------------------------------------------------------
// Timers

void CloudStreamClient::processDevChrgTmrAddCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing timer_add:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    const auto missing = [&](const char* key) {
        LOG_ERROR("Timer add command does not contain {}", key);
        adapter._sendErrorResponse(std::string("Missing parameter timer_add/") + (std::string(key) == "args" ? "args" : std::string("args.") + key),
                                   ErrorE::MissingArgument);
    };
    if (args == nullptr) return missing("args");
    for (const char* key : {"start_time_min", "stop_time_min", "day_of_week"}) {
        if (!has(*args, key)) return missing(key);
    }
    AuthTimer timer;
    const json& days = (*args)["day_of_week"];
    if (!days.is_array()) throw WrongArgumentType("day_of_week is not an array");
    for (const json& day : days) timer.day_of_week.push_back(static_cast<uint32_t>(cloudcmd::requireUnsigned(day, "day_of_week", UINT32_MAX)));
    if (const json* v = member(*args, "name"); v && v->is_string()) timer.name.set(zyl::String(v->get<std::string>().c_str()));
    timer.enable.set(true);
    timer.start_time = zyl::time::Mins(static_cast<long>(cloudcmd::requireUnsigned((*args)["start_time_min"], "start_time_min", INT32_MAX)));
    timer.stop_time = zyl::time::Mins(static_cast<long>(cloudcmd::requireUnsigned((*args)["stop_time_min"], "stop_time_min", INT32_MAX)));
    timer.schedule_changed = true;
    InternalId newId;
    const ErrorE result = AuthTimerManager::addAuthTimer(timer, newId);
    if (result == ErrorE::Ok) {
        adapter._sendResponse({{"data", {{"internal_id", newId.value()}}}}, ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to add timer", result, ErrorE::RequestDenied);
}

void CloudStreamClient::processDevChrgTmrEditCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing timer_edit:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) {
        LOG_ERROR("Timer edit command does not contain args");
        adapter._sendErrorResponse("Missing parameter timer_edit/args", ErrorE::MissingArgument);
        return;
    }
    const json* idValue = member(*args, "internal_id");
    if (idValue == nullptr) {
        LOG_ERROR("Timer edit command does not contain internal_id");
        adapter._sendErrorResponse("Missing parameter timer_edit/args.internal_id", ErrorE::MissingArgument);
        return;
    }
    uint32_t id = 0;
    if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
    AuthTimer timer;
    bool found = false;
    {
        zyl::LockGuard<zyl::Mutex> lock(AuthTimerManager::m_lock);
        for (const AuthTimer& item : AuthTimerManager::m_authTimerList) {
            if (item.internal_id.value() == InternalId(id)) {
                timer = item;
                found = true;
                break;
            }
        }
    }
    if (!found) return (void)adapter._sendErrorResponse("Timer not found", ErrorE::NotFound);
    const json* config = member(*args, "config");
    if (config == nullptr || !config->is_object()) {
        adapter._sendErrorResponse("Missing parameter timer_edit/args.config", ErrorE::MissingArgument);
        return;
    }
    if (const json* v = member(*config, "name"); v && v->is_string()) timer.name.set(zyl::String(v->get<std::string>().c_str()));
    if (const json* v = member(*config, "enable"); v && v->is_boolean()) timer.enable.set(v->get<bool>());
    if (const json* v = member(*config, "start_time_min")) {
        timer.start_time = zyl::time::Mins(static_cast<long>(cloudcmd::requireUnsigned(*v, "start_time_min", INT32_MAX)));
        timer.schedule_changed = true;
    }
    if (const json* v = member(*config, "stop_time_min")) {
        timer.stop_time = zyl::time::Mins(static_cast<long>(cloudcmd::requireUnsigned(*v, "stop_time_min", INT32_MAX)));
        timer.schedule_changed = true;
    }
    if (const json* v = member(*config, "day_of_week"); v && v->is_array()) {
        std::vector<uint32_t> days;
        for (const json& day : *v) days.push_back(static_cast<uint32_t>(cloudcmd::requireUnsigned(day, "day_of_week", UINT32_MAX)));
        timer.day_of_week = std::move(days);
        timer.schedule_changed = true;
    }
    const ErrorE result = AuthTimerManager::editAuthTimer(timer);
    if (result == ErrorE::Ok) {
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to edit timer", result, ErrorE::RequestDenied);
}

void CloudStreamClient::processDevChrgTmrRemCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing timer_delete:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) {
        LOG_ERROR("Timer remove command does not contain args");
        adapter._sendErrorResponse("Missing parameter timer_delete/args", ErrorE::MissingArgument);
        return;
    }
    const json* idValue = member(*args, "internal_id");
    if (idValue == nullptr) {
        LOG_ERROR("Timer remove command does not contain internal_id");
        adapter._sendErrorResponse("Missing parameter timer_delete/args.internal_id", ErrorE::MissingArgument);
        return;
    }
    uint32_t id = 0;
    if (!cloudcmd::readInternalId(*idValue, id)) return sendInvalidId(adapter);
    // A timer that does not exist is refused before anything (a tombstone) is recorded for it.
    bool known = false;
    {
        zyl::LockGuard<zyl::Mutex> lock(AuthTimerManager::m_lock);
        for (const AuthTimer& item : AuthTimerManager::m_authTimerList) known = known || item.internal_id.value() == InternalId(id);
    }
    if (!known) return sendFailure(adapter, "Failed to remove timer", ErrorE::NotFound, ErrorE::RequestDenied);
    const ErrorE result = AuthTimerManager::deleteAuthTimer(InternalId(id));
    if (result == ErrorE::Ok) {
        adapter._sendResponse(json(nullptr), ErrorE::Ok);
        return;
    }
    sendFailure(adapter, "Failed to remove timer", result, ErrorE::RequestDenied);
}

// ---------------------------------------------------------------------------------------------
// Charge-point, meter and LED settings, prices

namespace {

// "args", "internal_id" and "config" present in this order; the id parsed. False when answered.
bool editHead(CloudStreamComAdapter& adapter, const json& request, const char* command, uint32_t& id, const json*& config) {
    const json* args = argsOf(request);
    const auto missing = [&](const char* path) {
        adapter._sendErrorResponse(std::string("Missing parameter ") + command + "/" + path, ErrorE::MissingArgument);
        return false;
    };
    if (args == nullptr) return missing("args");
    const json* idValue = member(*args, "internal_id");
    if (idValue == nullptr) return missing("args.internal_id");
    config = member(*args, "config");
    if (config == nullptr) return missing("args.config");
    if (!cloudcmd::readInternalId(*idValue, id)) {
        sendInvalidId(adapter);
        return false;
    }
    return true;
}

}  // namespace

void CloudStreamClient::processChargingPointConfigEditCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing charging_point_config_edit:\n{}", cloudcmd::redactedDump(request, 4));
    uint32_t id = 0;
    const json* config = nullptr;
    if (!editHead(adapter, request, "charging_point_config_edit", id, config)) return;
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    cp::general::DeveloperConfig record;
    const auto notFound = [&] {
        adapter._sendResponse({{"error", "Charging point not found"}, {"status", "resource_not_found"}}, ErrorE::NotFound);
    };
    if (cps.developerGetConfig(InternalId(id), record) != ErrorE::Ok) return notFound();
    const json& c = *config;
    if (uint32_t priority = 0; readMember(c, "priority", priority)) record.priority.set(priority);
    if (const json* v = member(c, "charging_mode"); v && v->is_string()) {
        record.charging_mode.set(zyl::String(v->get<std::string>().c_str()));
    }
    if (const json* v = member(c, "charging_power_limit_w"); v && v->is_number() && v->get<double>() >= 0) {
        record.charging_power_limit.set(static_cast<uint32_t>(std::min(v->get<double>(), 4294967295.0)));
    }
    const json* enable = member(c, "enable");
    if (enable == nullptr) enable = member(c, "enabled");
    if (enable != nullptr && enable->is_boolean()) record.enable.set(enable->get<bool>());
    if (const json* v = member(c, "name"); v && v->is_string()) record.name.set(zyl::String(v->get<std::string>().c_str()));
    static PricingWarnings warned;
    applyPricing(c, record, warned);
    if (const json* v = member(c, "link"); v && v->is_string()) record.link.set(zyl::String(v->get<std::string>().c_str()));
    if (uint32_t connector = 0; readMember(c, "connector_id", connector)) record.connector_id.set(connector);
    if (const json* v = member(c, "indicator_badge"); v && v->is_string()) {
        record.indicator_badge.set(zyl::String(v->get<std::string>().c_str()));
    }
    if (cps.developerSetConfig(InternalId(id), record, nullptr) != ErrorE::Ok) return notFound();
    adapter._sendResponse(json(nullptr), ErrorE::Ok);
}

void CloudStreamClient::processEnergymeterConfigEditCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing energymeter_config_edit:\n{}", cloudcmd::redactedDump(request, 4));
    uint32_t id = 0;
    const json* config = nullptr;
    if (!editHead(adapter, request, "energymeter_config_edit", id, config)) return;
    EnergymeterManager& meters = EnergymeterManager::instance();
    std::vector<EnergymeterSet> list;
    bool found = false;
    for (const EnergymeterGet& meter : meters.get()) {
        EnergymeterSet entry(meter.config);
        if (meter.config.internal_id.value() == InternalId(id)) {
            found = true;
            const json* enable = member(*config, "enable");
            if (enable == nullptr) enable = member(*config, "enabled");
            if (enable != nullptr && enable->is_boolean()) entry.enable.set(enable->get<bool>());
            if (uint32_t pulses = 0; readMember(*config, "pulses_per_kwh", pulses)) entry.pulses_per_kwh.set(pulses);
        }
        list.push_back(std::move(entry));
    }
    if (!found) {
        adapter._sendResponse({{"error", "Energymeter not found"}, {"status", "resource_not_found"}}, ErrorE::NotFound);
        return;
    }
    const ErrorE result = meters.set(list);
    if (result != ErrorE::Ok) return sendFailure(adapter, "Failed to apply energymeter config", result, result);
    meters.configSave();
    adapter._sendResponse(json(nullptr), ErrorE::Ok);
}

namespace {

bool parseColor(const json* value, zyl::color::RGB& out) {
    if (value == nullptr || !value->is_string()) return false;
    const std::string text = value->get<std::string>();
    if (text.size() != 6) return false;
    uint8_t parts[3];
    for (int i = 0; i < 3; ++i) {
        int byte = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[static_cast<size_t>(i * 2 + k)];
            const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (digit < 0) return false;
            byte = byte * 16 + digit;
        }
        parts[i] = static_cast<uint8_t>(byte);
    }
    out = zyl::color::RGB(parts[0], parts[1], parts[2]);
    return true;
}

}  // namespace

void CloudStreamClient::processLedConfigEditCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing led_config_edit:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) return (void)adapter._sendErrorResponse("Missing parameter led_config_edit/args", ErrorE::MissingArgument);
    const json* config = member(*args, "config");
    if (config == nullptr) {
        adapter._sendErrorResponse("Missing parameter led_config_edit/args.config", ErrorE::MissingArgument);
        return;
    }
    LEDStripManager* leds = LEDStripManager::instance();
    if (leds == nullptr) return sendFailure(adapter, "Failed to apply LED config", ErrorE::InvalidState, ErrorE::InvalidState);
    const LEDStripConfigGet current = leds->get();
    LEDStripConfigSet set;
    set.strips = current.strips;
    set.common = current.common;
    struct ColorKey {
        const char* key;
        const char* alternative;
        LEDColorE state;
    };
    static const ColorKey keys[] = {
        {"color_init", nullptr, LEDColorE::Init},
        {"color_auth_not_required", "color_idle_no_auth", LEDColorE::AuthorizationNotRequired},
        {"color_auth_required", "color_idle_auth_required", LEDColorE::AuthorizationRequired},
        {"color_timer_idle", "color_idle_timer_active", LEDColorE::TimerIdle},
        {"color_charging", nullptr, LEDColorE::Charging},
        {"color_charging_done", nullptr, LEDColorE::ChargingDone},
        {"color_general_error", "color_error", LEDColorE::GeneralError},
        {"color_insufficient_power", nullptr, LEDColorE::InsufficientCurrent},
        {"color_ev_connected", nullptr, LEDColorE::VehicleConnected},
        {"color_cannot_authorize_error", nullptr, LEDColorE::CannotAuthorizeError},
        {"color_rfid_rejected", nullptr, LEDColorE::RFIDRejected},
        {"color_rfid_accepted", nullptr, LEDColorE::RFIDAccepted},
        {"color_energymeter_offline", nullptr, LEDColorE::EnergymeterOffline},
        {"color_rfid_reader_offline", nullptr, LEDColorE::RFIDReaderOffline},
    };
    for (const ColorKey& key : keys) {
        const json* value = member(*config, key.key);
        if ((value == nullptr || !value->is_string()) && key.alternative != nullptr) value = member(*config, key.alternative);
        zyl::color::RGB color;
        if (parseColor(value, color)) set.common.color(key.state).color.set(color);
    }
    if (const json* v = member(*config, "brightness_max"); v && v->is_number() && v->get<double>() >= 0) {
        set.common.brightness_max.set(static_cast<uint32_t>(std::min(v->get<double>(), 4294967295.0)));
    }
    const ErrorE result = leds->set(set);
    if (result != ErrorE::Ok) return sendFailure(adapter, "Failed to apply LED config", result, result);
    leds->configSave();
    // Night mode lives in the "led" section itself, written after the LED manager's own save.
    if (const json* night = member(*config, "night_mode"); night && night->is_object()) {
        ConfigManager& configs = ConfigManager::instance();
        bool written = false;
        {
            auto section = configs.section("led");
            json& led = section.get();
            if (!led.contains("night_mode") || !led["night_mode"].is_object()) led["night_mode"] = json::object();
            json& stored = led["night_mode"];
            for (const char* flag : {"enabled", "auto_sunset"}) {
                if (const json* v = member(*night, flag); v && v->is_boolean()) {
                    stored[flag] = v->get<bool>();
                    written = true;
                }
            }
            if (const json* v = member(*night, "brightness"); v && isUnsignedInteger(*v)) {
                stored["brightness"] = v->get<uint64_t>();
                written = true;
            }
            for (const auto& [key, prefix] : {std::pair<const char*, const char*>{"start_min", "start"}, {"end_min", "end"}}) {
                if (const json* v = member(*night, key); v && isUnsignedInteger(*v)) {
                    const uint64_t minutes = v->get<uint64_t>();
                    stored[std::string(prefix) + "_hour"] = minutes / 60;
                    stored[std::string(prefix) + "_minute"] = minutes % 60;
                    written = true;
                }
            }
        }
        if (written) configs.save();
    }
    adapter._sendResponse(json(nullptr), ErrorE::Ok);
}

void CloudStreamClient::processUpdatePriceValuesCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing update_price_values:\n{}", cloudcmd::redactedDump(request, 4));
    const json* args = argsOf(request);
    if (args == nullptr) {
        adapter._sendErrorResponse("Missing parameter update_price_values/args", ErrorE::MissingArgument);
        return;
    }
    const json* connectors = member(*args, "connectors");
    if (connectors == nullptr || !connectors->is_array()) {
        adapter._sendErrorResponse("Missing parameter update_price_values/args.connectors (array)", ErrorE::MissingArgument);
        return;
    }
    static PricingWarnings warned;
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    uint64_t applied = 0;
    json failures = json::array();
    for (const json& element : *connectors) {
        const json* idValue = member(element, "internal_id");
        if (idValue == nullptr) {
            failures.push_back({{"error", "Missing internal_id"}});
            continue;
        }
        uint32_t id = 0;
        if (!cloudcmd::readInternalId(*idValue, id)) {
            failures.push_back({{"error", "Invalid internal_id format"}, {"internal_id", *idValue}});
            continue;
        }
        cp::general::DeveloperConfig record;
        if (cps.developerGetConfig(InternalId(id), record) != ErrorE::Ok) {
            failures.push_back({{"internal_id", std::to_string(id)}, {"error", "Charging point not found"}, {"status", "resource_not_found"}});
            continue;
        }
        applyPricing(element, record, warned);
        if (cps.developerSetConfig(InternalId(id), record, nullptr) != ErrorE::Ok) {
            failures.push_back({{"internal_id", std::to_string(id)}, {"error", "Failed to apply pricing"}, {"status", "resource_not_found"}});
            continue;
        }
        ++applied;
    }
    json data = {{"applied", applied}, {"failed", failures.size()}};
    if (!failures.empty()) data["failures"] = std::move(failures);
    adapter._sendResponse({{"data", std::move(data)}}, ErrorE::Ok);
}

void CloudStreamClient::processHistoryRefetchCommand(CloudStreamComAdapter& adapter) {
    LOG_DEBUG("Processing history_refetch");
    const ErrorE result = KESLDatabase::instance().markChargingRecordsAsUnsent();
    if (result == ErrorE::Ok) {
        adapter._sendOkResponse();
        return;
    }
    sendFailure(adapter, "Failed to reset history sent flags", result, result);
}

}  // namespace kesl
