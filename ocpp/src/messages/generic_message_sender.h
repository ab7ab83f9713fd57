#ifndef OCPP_MESSAGES_GENERICMESSAGESENDER_H
#define OCPP_MESSAGES_GENERICMESSAGESENDER_H

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messages/generic_messages_converter.h"
#include "messages/imessages_validator.h"
#include "messages/irequest_fifo.h"
#include "rpc/irpc.h"

namespace ocpp {
namespace messages {

/** @brief Outcome of an outgoing call */
enum class CallResult {
    /** @brief A CALLRESULT passed the response schema and was converted */
    Ok = 0,
    /** @brief The request was stored in the request queue, to be sent later */
    Delayed = 1,
    /** @brief Not delivered, or no usable answer, and not queued */
    Failed = 2,
    /** @brief The central system answered with a CALLERROR */
    Error = 3
};

/** @brief Why a call gave no usable answer: set by the calls for a Failed or Delayed result */
enum class CallFailure {
    /** @brief The call gave Ok or Error */
    None = 0,
    /** @brief Not connected, not delivered, or no answer within the time-out */
    NoAnswer = 1,
    /** @brief An answer came that failed the response schema or could not be converted */
    InvalidAnswer = 2,
    /** @brief The request could not be built here: no converter, or a converter failed */
    NotSent = 3,
    /** @brief Stored in the request queue behind the requests already waiting */
    Queued = 4
};

/**
 * @brief The sends of one request that goes out again until it is answered: the first answer to
 *        any of them, also one that comes after its send gave up, is the request's answer
 *
 * Kept by the caller for as long as it sends the request; a new object for the next request. The
 * answers that come after the first one go to the surplus handler, also once the object is gone.
 * A CALLERROR a call takes is no answer of the request: it is sent again, and the answer of a send
 * that gave up before is still its answer.
 */
class CallAttempts {
public:
    /** @brief Told, on the receive thread, of a CALLRESULT that came after the first answer: the
     *         first answer's payload (null when it was a CALLERROR) and this one's (may post work,
     *         never block) */
    using SurplusHandler = std::function<void(const rapidjson::Value& first, const rapidjson::Value& surplus)>;

    CallAttempts() : m_state(std::make_shared<State>()) {}
    /** @brief An answer that comes later is no longer taken by a call: only its surplus handler stays */
    ~CallAttempts() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->notify = nullptr;
        m_state->alive = false;
    }
    CallAttempts(const CallAttempts&) = delete;
    CallAttempts& operator=(const CallAttempts&) = delete;

    /** @brief Frames sent so far */
    unsigned int sends() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return static_cast<unsigned int>(m_state->ids.size());
    }
    /** @brief The answer a call takes is held until GenericMessageSender::releaseResult(): the
     *         central system's requests received after it wait until the caller acted on it */
    void holdResult(bool hold) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->hold = hold;
    }
    /** @brief An answer came after its send gave up and waits to be taken by the next call */
    bool lateAnswer() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->late;
    }
    /** @brief No answer has been taken yet and a send that gave up may still be answered */
    bool awaiting() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return !m_state->taken && !m_state->late && !m_state->pending.empty();
    }
    /** @brief An answer is there for the next call to take (lateAnswer), or may still come
     *         (awaiting): the request is worth keeping */
    bool answerToTake() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->late || (!m_state->taken && !m_state->pending.empty());
    }
    /** @brief The request is given up: an answer that still comes goes to the surplus handler.
     *         False, and nothing changes, when an answer came late meanwhile: the next call takes it */
    bool abandon() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->late) {
            return false;
        }
        if (!m_state->taken) {
            m_state->taken = true;
            m_state->first.SetNull();
        }
        return true;
    }
    /** @brief Called on the receive thread when such an answer came (may post work, never block) */
    void onLateAnswer(std::function<void()> notify) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->notify = std::move(notify);
    }
    /** @brief Sets the receiver of the answers after the first one */
    void onSurplusAnswer(SurplusHandler surplus) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->surplus = std::move(surplus);
    }

private:
    friend class GenericMessageSender;
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> ids;
        /** @brief Sends that gave up and have no answer yet */
        std::vector<std::string> pending;
        /** @brief A call took an answer */
        bool taken = false;
        bool late = false;
        rapidjson::Document late_frame;
        rapidjson::Value late_payload;
        std::string late_error_code;
        std::string late_error_description;
        /** @brief The first answer's payload, null for a CALLERROR */
        rapidjson::Document first;
        std::function<void()> notify;
        SurplusHandler surplus;
        /** @brief Its answer, also a late one while the object lives, is held (holdResult) */
        bool hold = false;
        /** @brief The object lives: while no answer is taken, its sends are waited for */
        bool alive = true;
    };
    std::shared_ptr<State> m_state;
};

/**
 * @brief Sends the charge point's requests on the caller's thread: converts the request, sends
 *        it (or queues it), checks the answer against the response schema and converts it
 *
 * An exception of a converter or of the request queue is logged and ends the call as Failed.
 */
class GenericMessageSender : public ocpp::rpc::IRpc::ILateResultListener {
public:
    GenericMessageSender(ocpp::rpc::IRpc& rpc, const GenericMessagesConverter& messages_converter,
                         const IMessagesValidator& messages_validator, std::chrono::milliseconds timeout);
    ~GenericMessageSender() override;

    GenericMessageSender(const GenericMessageSender&) = delete;
    GenericMessageSender& operator=(const GenericMessageSender&) = delete;

    /**
     * @brief Typed call
     * @param fifo request queue, or null when the request must not be queued: with a queue, a
     *             request that would overtake queued ones, or that is not answered (not connected,
     *             time-out), is stored with connector_id and the result is Delayed
     * @param error_code, error_message set only from a CALLERROR (result Error)
     * @param failure when not null, receives why the call gave no usable answer
     */
    template <typename RequestType, typename ResponseType>
    CallResult call(const std::string& action, const RequestType& request, ResponseType& response,
                    std::string& error_code, std::string& error_message, IRequestFifo* fifo,
                    unsigned int connector_id, CallFailure* failure = nullptr) {
        CallFailure reached = CallFailure::NotSent;
        const CallResult result = callOnce(action, request, response, error_code, error_message, fifo,
                                           connector_id, reached);
        if (failure != nullptr) {
            *failure = reached;
        }
        return result;
    }

    /**
     * @brief Typed call of a request sent again until answered, never queued: an answer that came
     *        late to an earlier send of attempts is the result without a new send; otherwise it is
     *        sent and a result to this or any earlier send of attempts answers it
     */
    template <typename RequestType, typename ResponseType>
    CallResult call(const std::string& action, const RequestType& request, ResponseType& response,
                    std::string& error_code, std::string& error_message, CallAttempts& attempts) {
        try {
            rapidjson::Document payload;
            if (!toPayload(action, request, payload)) {
                return CallResult::Failed;
            }
            CallFailure reached = CallFailure::NotSent;
            return resend(action, payload, response, error_code, error_message, &attempts, reached);
        } catch (const std::exception& e) {
            logException(action, e.what());
        } catch (...) {
            logException(action, nullptr);
        }
        return CallResult::Failed;
    }

    /**
     * @brief Sends again a request taken from the request queue, unchanged; never queues it
     * @param failure when not null, receives why the call gave no usable answer
     * @param attempts when not null, the earlier sends of the request: as for the typed call
     * @return Ok, Failed or Error (the CALLERROR's code and text are dropped)
     */
    template <typename ResponseType>
    CallResult call(const std::string& action, const rapidjson::Document& payload, ResponseType& response,
                    CallFailure* failure = nullptr, CallAttempts* attempts = nullptr) {
        CallFailure reached = CallFailure::NotSent;
        const CallResult result = replayOnce(action, payload, response, attempts, reached);
        if (failure != nullptr) {
            *failure = reached;
        }
        return result;
    }

    // IRpc::ILateResultListener
    bool rpcLateResult(const std::string& unique_id, const std::string& action, rapidjson::Document& rpc_frame,
                       rapidjson::Value& payload, const std::string& error_code,
                       const std::string& error_description) override;

    /** @brief Whether the link to the central system is up */
    bool isConnected() const { return m_rpc.isConnected(); }
    /** @brief How long the link keeps a call that gave up for its late result */
    std::chrono::milliseconds lateResultKeep() const { return m_rpc.lateResultKeep(); }
    /** @brief Ends the hold of an answer taken for CallAttempts::holdResult */
    void releaseResult() { m_rpc.releaseResult(); }

private:
    ocpp::rpc::IRpc& m_rpc;
    const GenericMessagesConverter& m_messages_converter;
    const IMessagesValidator& m_messages_validator;
    const std::chrono::milliseconds m_timeout;
    /** @brief Which attempts each send that gave up belongs to, the oldest no caller waits for
     *         forgotten first: kept as long as the link keeps its late result */
    std::mutex m_attempts_mutex;
    std::deque<std::pair<std::string, std::shared_ptr<CallAttempts::State>>> m_attempts_by_id;

    /** @brief A caller still waits for an answer to the sends of state: its object lives and took none */
    static bool awaited(CallAttempts::State& state);
    /** @brief Keeps which attempts the send belongs to for its later answers, the oldest no caller
     *         waits for forgotten beyond LATE_RESULTS_MAX */
    void keepAttempts(const std::string& unique_id, const std::shared_ptr<CallAttempts::State>& state);

    /** @brief Sends the request, for attempts when not null (counting the send); false when no answer came */
    bool sendAttempt(const std::string& action, const rapidjson::Document& payload, rapidjson::Document& rpc_frame,
                     rapidjson::Value& response_value, std::string& error_code, std::string& error_message,
                     CallAttempts* attempts);

    /** @brief Sends the stored or converted payload, for attempts when not null; never queues it */
    template <typename ResponseType>
    CallResult resend(const std::string& action, const rapidjson::Document& payload, ResponseType& response,
                      std::string& error_code, std::string& error_message, CallAttempts* attempts,
                      CallFailure& reached) {
        std::unique_ptr<IMessageConverter<ResponseType>> response_converter =
            m_messages_converter.getResponseConverter<ResponseType>(action);
        if (!response_converter) {
            return CallResult::Failed;
        }
        rapidjson::Document rpc_frame;
        rapidjson::Value response_value;
        reached = CallFailure::NoAnswer;
        if (!sendAttempt(action, payload, rpc_frame, response_value, error_code, error_message, attempts)) {
            return CallResult::Failed;
        }
        return answered(action, rpc_frame, response_value, error_code, *response_converter, response, reached);
    }

    /** @brief The request as the JSON payload its converter writes; false without a converter or when it fails */
    template <typename RequestType>
    bool toPayload(const std::string& action, const RequestType& request, rapidjson::Document& payload) const {
        std::unique_ptr<IMessageConverter<RequestType>> request_converter =
            m_messages_converter.getRequestConverter<RequestType>(action);
        if (!request_converter) {
            return false;
        }
        payload.SetObject();
        request_converter->setAllocator(&payload.GetAllocator());
        return request_converter->toJson(request, payload);
    }

    /** @brief reached tells how far the call went: NotSent, Queued, NoAnswer, InvalidAnswer or None */
    template <typename RequestType, typename ResponseType>
    CallResult callOnce(const std::string& action, const RequestType& request, ResponseType& response,
                        std::string& error_code, std::string& error_message, IRequestFifo* fifo,
                        unsigned int connector_id, CallFailure& reached) {
        try {
            std::unique_ptr<IMessageConverter<ResponseType>> response_converter =
                m_messages_converter.getResponseConverter<ResponseType>(action);
            rapidjson::Document payload;
            if (!response_converter || !toPayload(action, request, payload)) {
                return CallResult::Failed;
            }

            // A new request never overtakes the queued ones
            if ((fifo != nullptr) && !fifo->empty()) {
                fifo->push(connector_id, action, payload);
                reached = CallFailure::Queued;
                return CallResult::Delayed;
            }

            rapidjson::Document rpc_frame;
            rapidjson::Value response_value;
            reached = CallFailure::NoAnswer;
            if (!m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message,
                            m_timeout)) {
                if (fifo != nullptr) {
                    fifo->push(connector_id, action, payload);
                    return CallResult::Delayed;
                }
                return CallResult::Failed;
            }
            return answered(action, rpc_frame, response_value, error_code, *response_converter, response,
                            reached);
        } catch (const std::exception& e) {
            logException(action, e.what());
        } catch (...) {
            logException(action, nullptr);
        }
        return CallResult::Failed;
    }

    template <typename ResponseType>
    CallResult replayOnce(const std::string& action, const rapidjson::Document& payload, ResponseType& response,
                          CallAttempts* attempts, CallFailure& reached) {
        try {
            std::string error_code;
            std::string error_message;
            return resend(action, payload, response, error_code, error_message, attempts, reached);
        } catch (const std::exception& e) {
            logException(action, e.what());
        } catch (...) {
            logException(action, nullptr);
        }
        return CallResult::Failed;
    }

    /** @brief Result of an arrived answer; reached becomes None for a CALLERROR or a usable result */
    template <typename ResponseType>
    CallResult answered(const std::string& action, rapidjson::Document& rpc_frame,
                        const rapidjson::Value& response_value, const std::string& error_code,
                        IMessageConverter<ResponseType>& response_converter, ResponseType& response,
                        CallFailure& reached) const {
        if (!error_code.empty()) {
            reached = CallFailure::None;
            return CallResult::Error;
        }
        reached = CallFailure::InvalidAnswer;
        const CallResult result = convertResponse(action, rpc_frame, response_value, response_converter, response);
        if (result == CallResult::Ok) {
            reached = CallFailure::None;
        }
        return result;
    }

    /** @brief Checks a CALLRESULT's payload against the action's response schema */
    bool isValidResponse(const std::string& action, const rapidjson::Value& response_value) const;

    template <typename ResponseType>
    CallResult convertResponse(const std::string& action, rapidjson::Document& rpc_frame,
                               const rapidjson::Value& response_value,
                               IMessageConverter<ResponseType>& response_converter,
                               ResponseType& response) const {
        if (!isValidResponse(action, response_value)) {
            return CallResult::Failed;
        }
        std::string code;
        std::string message;
        response_converter.setAllocator(&rpc_frame.GetAllocator());
        return response_converter.fromJson(response_value, response, code, message) ? CallResult::Ok
                                                                                    : CallResult::Failed;
    }

    /** @brief Logs an exception that ended a call; what is null for an unknown exception */
    static void logException(const std::string& action, const char* what);
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_GENERICMESSAGESENDER_H
