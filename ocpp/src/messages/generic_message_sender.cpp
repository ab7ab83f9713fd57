/*
 * Sends requests over the RPC link and decides which of several possible answers to a repeated
 * request counts as its answer. sendAttempt runs on the caller's thread and rpcLateResult on the
 * link's receive thread; they meet in the shared CallAttempts state and in the id list that leads
 * from a send to that state. A late answer is parked in the state, and the next sendAttempt takes
 * it without sending. Where both locks are needed, the id list's mutex comes first, then the
 * state's.
 */
#include "messages/generic_message_sender.h"

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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
    // Registered last, once the mutex and the id list exist, because a late result may arrive from
    // another thread as soon as the listener is known. Link, converters and validators are kept by
    // reference and have to outlive the sender.
    m_rpc.registerLateResultListener(this);
}

GenericMessageSender::~GenericMessageSender() { m_rpc.registerLateResultListener(nullptr); }

namespace {

/** @brief Removes the id from the list when it is there */
void forget(std::vector<std::string>& ids, const std::string& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

/** @brief A copy that owns every string: a received payload's strings point into its frame */
void deepCopy(rapidjson::Document& into, const rapidjson::Value& from) {
    // Goes through text because Parse copies strings into the target's own allocator, while a
    // plain CopyFrom may keep pointers to constant strings in the source buffer.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    from.Accept(writer);
    into.Parse(buffer.GetString(), buffer.GetSize());
}

/** @brief The first answer's payload kept for the surplus handler: null for a CALLERROR */
void keepFirst(rapidjson::Document& first, const rapidjson::Value& payload, const std::string& error_code) {
    first.SetNull();
    if (error_code.empty()) {
        deepCopy(first, payload);
    }
}

}  // namespace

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
            // Frame and payload move together because the payload depends on the frame's memory.
            // taken stays set from rpcLateResult, so further answers count as surplus.
            rpc_frame.Swap(state->late_frame);
            response_value.Swap(state->late_payload);
            error_code = state->late_error_code;
            error_message = state->late_error_description;
            return true;
        }
        resend.earlier = state->ids;
        resend.hold = state->hold;
        if (state->surplus) {
            // Answers after the first one are wanted: also those with the id of a send answered
            resend.answered_again = [this, &state](const std::string& unique_id) { keepAttempts(unique_id, state); };
        }
    }
    // keepAttempts comes before the state lock: it locks the id list and then, through awaited,
    // the listed states, so holding this state's mutex here would deadlock once an earlier send of
    // the request is listed. state is captured by reference, so the callback is valid just while
    // sendAttempt runs.
    resend.gave_up = [this, &state](const std::string& unique_id) {
        keepAttempts(unique_id, state);
        std::lock_guard<std::mutex> state_lock(state->mutex);
        state->pending.push_back(unique_id);
    };
    // The weak pointer allows the question after this call has returned; a state that is gone
    // counts as not awaited.
    resend.awaited = [weak = std::weak_ptr<CallAttempts::State>(state)] {
        const std::shared_ptr<CallAttempts::State> alive = weak.lock();
        return alive && awaited(*alive);
    };
    const bool ret =
        m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message, m_timeout, &resend);
    CallAttempts::SurplusHandler surplus;
    rapidjson::Document surplus_frame;
    rapidjson::Value surplus_payload;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!resend.sent.empty()) {
            state->ids.push_back(resend.sent);
        }
        if (ret) {
            forget(state->pending, resend.answered);
        }
        // A CALLERROR hands out nothing: the request goes out again, and a send that gave up may
        // still bring its answer
        if (ret && error_code.empty()) {
            if (state->late) {
                // An earlier send's answer was stored as the call ended: this one came first
                state->late = false;
                // The parked answer becomes the surplus and the call's own answer the first; a
                // parked CALLERROR is dropped.
                if (state->late_error_code.empty()) {
                    surplus = state->surplus;
                    surplus_frame.Swap(state->late_frame);
                    surplus_payload.Swap(state->late_payload);
                }
            }
            state->taken = true;
            keepFirst(state->first, response_value, error_code);
        }
    }
    // Runs without the lock, since a handler that asks the CallAttempts object, for example
    // through sends(), would lock the same mutex again.
    if (surplus) {
        surplus(response_value, surplus_payload);
    }
    // When surplus answers are wanted the entry stays, so that rpcLateResult can still find the
    // state for a repeated id.
    if (ret && !resend.answered.empty() && !resend.answered_again) {
        std::lock_guard<std::mutex> lock(m_attempts_mutex);
        m_attempts_by_id.erase(std::remove_if(m_attempts_by_id.begin(), m_attempts_by_id.end(),
                                              [&](const auto& entry) { return entry.first == resend.answered; }),
                               m_attempts_by_id.end());
    }
    return ret;
}

void GenericMessageSender::keepAttempts(const std::string& unique_id, const std::shared_ptr<CallAttempts::State>& state) {
    std::lock_guard<std::mutex> lock(m_attempts_mutex);
    m_attempts_by_id.erase(std::remove_if(m_attempts_by_id.begin(), m_attempts_by_id.end(),
                                          [&](const auto& entry) { return entry.first == unique_id; }),
                           m_attempts_by_id.end());
    // Awaited sends do not count against LATE_RESULTS_MAX, so the whole list can grow beyond it.
    // With exactly that many others, the loop drops the oldest of them, and the entry added below
    // brings their number back to the limit at most.
    size_t others = static_cast<size_t>(std::count_if(m_attempts_by_id.begin(), m_attempts_by_id.end(),
                                                      [](const auto& entry) { return !awaited(*entry.second); }));
    for (auto it = m_attempts_by_id.begin();
         (others >= ocpp::rpc::IRpc::LATE_RESULTS_MAX) && (it != m_attempts_by_id.end());) {
        if (awaited(*it->second)) {
            ++it;
        } else {
            it = m_attempts_by_id.erase(it);
            others--;
        }
    }
    m_attempts_by_id.emplace_back(unique_id, state);
}

// Returns true when the answer was parked with a hold and a notify function is there to wake its
// taker; an unknown id, a surplus answer or a missing notify gives false.
bool GenericMessageSender::rpcLateResult(const std::string& unique_id, const std::string& action,
                                         rapidjson::Document& rpc_frame, rapidjson::Value& payload,
                                         const std::string& error_code, const std::string& error_description) {
    (void)action;
    std::shared_ptr<CallAttempts::State> state;
    {
        std::lock_guard<std::mutex> lock(m_attempts_mutex);
        const auto it = std::find_if(m_attempts_by_id.begin(), m_attempts_by_id.end(),
                                     [&](const auto& entry) { return entry.first == unique_id; });
        if (it == m_attempts_by_id.end()) {
            return false;
        }
        state = it->second;
        // Kept for the further answers with its id while they are wanted
        std::lock_guard<std::mutex> state_lock(state->mutex);
        if (!state->surplus) {
            m_attempts_by_id.erase(it);
        }
    }
    std::function<void()> notify;
    bool held = false;
    CallAttempts::SurplusHandler surplus;
    rapidjson::Document first;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        forget(state->pending, unique_id);
        // abandon() also sets taken and leaves first null when no answer had been taken, so a
        // CALLRESULT after that reaches the surplus handler with a null first payload.
        if (state->taken) {
            // The first answer is the one taken; a CALLERROR hands out nothing
            if (!error_code.empty() || !state->surplus) {
                return false;
            }
            surplus = state->surplus;
            deepCopy(first, state->first);
        } else {
            state->taken = true;
            state->late = true;
            // Copied before the swaps, which leave payload with the state's former value. A
            // separate copy is needed because the next sendAttempt moves the parked payload out.
            keepFirst(state->first, payload, error_code);
            state->late_frame.Swap(rpc_frame);
            state->late_payload.Swap(payload);
            state->late_error_code = error_code;
            state->late_error_description = error_description;
            notify = state->notify;
            // Held for the caller that takes it, while one lives to let it go
            held = state->hold && notify;
        }
    }
    if (surplus) {
        surplus(first, payload);
    }
    // Called after the lock is released: a notify that checks lateAnswer() would otherwise lock
    // the same mutex twice.
    if (notify) {
        notify();
    }
    return held;
}

// Locks the state's mutex, so it must not be called with that mutex held. A parked CALLERROR ends
// the wait too, as late is set for it as well.
bool GenericMessageSender::awaited(CallAttempts::State& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.alive && !state.taken && !state.late;
}

bool GenericMessageSender::isValidResponse(const std::string& action,
                                           const rapidjson::Value& response_value) const {
    ocpp::json::JsonValidator* validator = m_messages_validator.getValidator(action, false);
    // An action without a validator fails like a malformed answer, but without a log line:
    // convertResponse gives Failed and the reason stays InvalidAnswer.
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
