// Button configuration, authorisation-timer count and timer delete.

#include <string>

#include "kesl/auth_timer_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/http/error_status.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

void Impl::handleButtonConfigGet(const Request& req, Response& res) {
    printRequest(req);
    json list = json::array();
    for (const kesl::ButtonConfig& button : KESLHTTPService::deviceManager().buttonManager().configList()) {
        list.push_back({{"index", button.index},
                        {"contact_gpio", button.contact_gpio},
                        {"led_gpio", button.led_gpio},
                        {"active_low", button.active_low}});
    }
    writeJson(res, list, 200);
    printRequestEnd(req);
}

void Impl::handleTimerCount(const Request& req, Response& res) {
    statusReplyHandler(req, res, 151, [&res](json& reply) {
        unsigned long count = 0;
        const zyl::ErrorE result = kesl::KESLDatabase::instance().getAuthTimerCount(count);
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", 151, zylErrorToString(result));
            res.status = 500;
            reply = {{"status", "general_error"}};
            return;
        }
        reply = static_cast<uint64_t>(count);
    });
}

void Impl::handleAuthTimerDelete(const Request& req, Response& res) {
    statusReplyHandler(req, res, 152, [&req, &res](json& reply) {
        const std::string text = req.get_param_value("internal_id");
        if (text.empty()) return;
        // Only a whole id names a timer: no text that fails to parse may delete timer 0.
        const zyl::Optional<kesl::cp::InternalId> id = kesl::cp::InternalId::fromString(text.c_str());
        if (!id || id->value() == 0) {
            LOG_WARN("Timer delete: internal_id \"{}\" is not a timer id", text);
            res.status = 400;
            reply = {{"status", "invalid_arguments"}};
            return;
        }
        const zyl::ErrorE result = kesl::AuthTimerManager::deleteAuthTimer(*id);
        if (result != zyl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", 152, zylErrorToString(result));
            res.status = 500;
            reply = {{"status", errorToStatusString(result)}};
        }
    });
}

}  // namespace kesl::http
