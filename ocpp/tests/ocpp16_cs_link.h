// Test helper: the OCPP 1.6 message framework of a charge point (converters, schemas, dispatcher,
// sender, RPC client) connected to the ocpp-rpc central system of peers/cs16.js in strict mode,
// without the charge point itself. Managers under test register with the dispatcher before
// connect(), and go after the link is stopped (the destructor stops it first).
#ifndef OCPP_TESTS_OCPP16_CS_LINK_H
#define OCPP_TESTS_OCPP16_CS_LINK_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages_test_support.h"
#include "node_peer.h"

namespace cp16test {

/** @brief Answer of the charge point to a CALL of the central system */
struct CsAnswer {
    /** @brief CALLRESULT received */
    bool ok = false;
    /** @brief CALLRESULT payload */
    rapidjson::Document result;
    /** @brief CALLERROR code, empty for a CALLRESULT */
    std::string error_code;
};

class CsLink {
public:
    explicit CsLink(std::chrono::milliseconds call_timeout = std::chrono::milliseconds(5000))
        : converter(), validator(), dispatcher(validator), link(), sender(link.rpc, converter, validator, call_timeout) {
        loaded = validator.load(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16");
        link.recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                       rapidjson::Document& response, std::string& error_code,
                                       std::string& error_message) {
            std::lock_guard<std::mutex> lock(dispatch_mutex);
            return dispatcher.dispatchMessage(action, payload, response, error_code, error_message);
        };
    }
    ~CsLink() { stopLink(); }

    /** @brief Stops the link, then destroys the kept objects, latest first */
    void stopLink() {
        link.rpc.stop();
        while (!kept.empty()) {
            kept.pop_back();
        }
    }

    /** @brief Builds an object (a handler registered with the dispatcher) that lives until the link is stopped */
    template <typename T, typename... Args>
    T& keep(Args&&... args) {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        kept.push_back(object);
        return *object;
    }

    /** @brief Orders the test's steps with the handling of incoming CALLs: what the test set before
     *         is seen by the next CALL's handler, what a handled CALL did is seen by the test after */
    void sync() { std::lock_guard<std::mutex> lock(dispatch_mutex); }

    /** @brief Starts the central system and connects to it */
    bool connect() {
        return loaded && csms.start("cs16.js") && link.start(csms) && link.waitConnected() &&
               (csms.waitFor("connected") != nullptr);
    }

    /** @brief Sends a CALL from the central system and waits for the charge point's answer */
    CsAnswer call(const std::string& method, const std::string& params_json) {
        const int before = csms.count("callResult") + csms.count("callError");
        sync();
        csms.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params_json + "}");
        CsAnswer answer;
        if (!peertest::waitUntil([&] { return csms.count("callResult") + csms.count("callError") > before; })) {
            answer.error_code = "no answer";
            return answer;
        }
        sync();
        if (auto result = csms.waitFor("callResult", nullptr, std::chrono::milliseconds(0))) {
            answer.ok = true;
            answer.result.CopyFrom((*result)["result"], answer.result.GetAllocator());
        } else if (auto error = csms.waitFor("callError", nullptr, std::chrono::milliseconds(0))) {
            answer.error_code = peertest::text(*error, "code");
        }
        return answer;
    }

    bool loaded = false;
    /** @brief Held while an incoming CALL is dispatched */
    std::mutex dispatch_mutex;
    peertest::NodePeer csms;
    ocpp::messages::ocpp16::MessagesConverter converter;
    ocpp::messages::ocpp16::MessagesValidator validator;
    // Outlives the RPC client, whose receive thread calls it
    ocpp::messages::MessageDispatcher dispatcher;
    /** @brief Objects of keep() */
    std::vector<std::shared_ptr<void>> kept;
    msgtest::Link link;
    ocpp::messages::GenericMessageSender sender;
};

/** @brief Compact JSON text of a value */
inline std::string json(const rapidjson::Value& value) { return msgtest::jsonText(value); }

}  // namespace cp16test

#endif  // OCPP_TESTS_OCPP16_CS_LINK_H
