#include "messages/generic_message_sender.h"

#include "tools/json/json_validator.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace messages {

GenericMessageSender::GenericMessageSender(ocpp::rpc::IRpc& rpc,
                                           const GenericMessagesConverter& messages_converter,
                                           const IMessagesValidator& messages_validator,
                                           std::chrono::milliseconds timeout)
    : m_rpc(rpc),
      m_messages_converter(messages_converter),
      m_messages_validator(messages_validator),
      m_timeout(timeout),
      m_attempts_mutex(),
      m_attempts_by_id() {
    m_rpc.registerLateResultListener(this);
}

GenericMessageSender::~GenericMessageSender() { m_rpc.registerLateResultListener(nullptr); }

bool GenericMessageSender::sendAttempt(const std::string& action, const rapidjson::Document& payload,
                                       rapidjson::Document& rpc_frame, rapidjson::Value& response_value,
                                       std::string& error_code, std::string& error_message,
                                       CallAttempts* attempts) {
    if (attempts == nullptr) {
        return m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message, m_timeout);
    }
    const std::shared_ptr<CallAttempts::State> state = attempts->m_state;
    ocpp::rpc::IRpc::Resend resend;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->late) {
            // Answered meanwhile: nothing more goes out
            state->late = false;
            rpc_frame.Swap(state->late_frame);
            response_value.Swap(state->late_payload);
            error_code = state->late_error_code;
            error_message = state->late_error_description;
            return true;
        }
        resend.earlier = state->ids;
    }
    resend.gave_up = [this, &state](const std::string& unique_id) {
        std::lock_guard<std::mutex> lock(m_attempts_mutex);
        if (m_attempts_by_id.size() >= 256u) {
            for (auto it = m_attempts_by_id.begin(); it != m_attempts_by_id.end();) {
                it = it->second.expired() ? m_attempts_by_id.erase(it) : std::next(it);
            }
        }
        m_attempts_by_id[unique_id] = state;
    };
    const bool ret =
        m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message, m_timeout, &resend);
    if (!resend.sent.empty()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ids.push_back(resend.sent);
    }
    return ret;
}

void GenericMessageSender::rpcLateResult(const std::string& unique_id, const std::string& action,
                                         rapidjson::Document& rpc_frame, rapidjson::Value& payload,
                                         const std::string& error_code, const std::string& error_description) {
    (void)action;
    std::shared_ptr<CallAttempts::State> state;
    {
        std::lock_guard<std::mutex> lock(m_attempts_mutex);
        const auto it = m_attempts_by_id.find(unique_id);
        if (it == m_attempts_by_id.end()) {
            return;
        }
        state = it->second.lock();
        m_attempts_by_id.erase(it);
    }
    if (!state) {
        return;
    }
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->late) {
            // The first answer is the one taken
            return;
        }
        state->late = true;
        state->late_frame.Swap(rpc_frame);
        state->late_payload.Swap(payload);
        state->late_error_code = error_code;
        state->late_error_description = error_description;
        notify = state->notify;
    }
    if (notify) {
        notify();
    }
}

bool GenericMessageSender::isValidResponse(const std::string& action,
                                           const rapidjson::Value& response_value) const {
    ocpp::json::JsonValidator* validator = m_messages_validator.getValidator(action, false);
    if (validator == nullptr) {
        return false;
    }
    if (!validator->isValid(response_value)) {
        OCPP_LOG_ERROR << "[" << action << "] - Invalid response : " << validator->lastError();
        return false;
    }
    return true;
}

void GenericMessageSender::logException(const std::string& action, const char* what) {
    if (what != nullptr) {
        OCPP_LOG_ERROR << "[" << action << "] - Exception caught: " << what;
    } else {
        OCPP_LOG_ERROR << "[" << action << "] - Unknown exception caught";
    }
}

}  // namespace messages
}  // namespace ocpp
