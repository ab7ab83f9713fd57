// Push-button list and simulated button events. Both answer 200 whatever happens: the outcome is
// in "success", a failure text (an exception's own included) in "error".

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "kesl/http/endpoint_frame.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

// The frame of the two handlers: standard exceptions become failures with their text; anything
// else reaches the server's exception handler.
template <typename F>
void buttonHandler(const httplib::Request& req, httplib::Response& res, F body) {
    printRequest(req);
    json reply;
    try {
        body(parseBody(req.body), reply);
    } catch (const InvalidArguments& e) {
        reply = {{"success", false}, {"status", "invalid_arguments"}, {"error", e.what()}};
        writeJson(res, reply, 400);
        printRequestEnd(req);
        return;
    } catch (const std::exception& e) {
        reply = {{"success", false}, {"error", e.what()}};
    }
    writeJson(res, reply);
    printRequestEnd(req);
}

json failure(const char* error) { return {{"success", false}, {"error", error}}; }

ButtonConfig readButton(const json& element) {
    // value() raises the JSON library's type error for an element that is not an object.
    ButtonConfig button;
    button.contact_gpio = static_cast<uint16_t>(element.value("contact_gpio", 0u));
    button.led_gpio = static_cast<uint16_t>(element.value("led_gpio", 0u));
    button.index = element.value("index", 0u);
    button.active_low = element.value("active_low", true);
    return button;
}

}  // namespace

void Impl::handleButtonConfigSet(const Request& req, Response& res) {
    buttonHandler(req, res, [](const json& body, json& reply) {
        const auto list = body.is_object() ? body.find("buttons") : body.end();
        if (list == body.end() || !list->is_array()) {
            reply = failure("Missing or invalid 'buttons' array");
            return;
        }
        std::vector<ButtonConfig> buttons;
        for (const json& element : *list) buttons.push_back(readButton(element));
        if (KESLHTTPService::deviceManager().buttonManager().reconfigure(buttons) != zyl::ErrorE::Ok) {
            reply = failure("Failed to reconfigure buttons");
            return;
        }
        reply = {{"success", true}};
    });
}

void Impl::handleButtonSimulate(const Request& req, Response& res) {
    buttonHandler(req, res, [](const json& body, json& reply) {
        const auto index = body.is_object() ? body.find("index") : body.end();
        if (index == body.end() || !index->is_number_unsigned()) {
            reply = failure("Missing or invalid 'index'");
            return;
        }
        const auto state = body.find("state");
        if (state == body.end() || !state->is_string()) {
            reply = failure("Missing or invalid 'state' (expected 'press' or 'release')");
            return;
        }
        const std::string word = state->get<std::string>();
        if (word != "press" && word != "release") {
            reply = failure("Invalid 'state' value, expected 'press' or 'release'");
            return;
        }
        const auto number = static_cast<uint32_t>(index->get<uint64_t>());
        if (KESLHTTPService::deviceManager().buttonManager().simulateButton(number, word == "press") != zyl::ErrorE::Ok) {
            reply = failure("Button not found");
            return;
        }
        reply = {{"success", true}};
    });
}

}  // namespace kesl::http
