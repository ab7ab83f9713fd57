#ifndef OCPP_MESSAGES_GENERICMESSAGESENDER_H
#define OCPP_MESSAGES_GENERICMESSAGESENDER_H

#include <chrono>
#include <exception>
#include <memory>
#include <string>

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

/**
 * @brief Sends the charge point's requests on the caller's thread: converts the request, sends
 *        it (or queues it), checks the answer against the response schema and converts it
 *
 * An exception of a converter or of the request queue is logged and ends the call as Failed.
 */
class GenericMessageSender {
public:
    GenericMessageSender(ocpp::rpc::IRpc& rpc, const GenericMessagesConverter& messages_converter,
                         const IMessagesValidator& messages_validator, std::chrono::milliseconds timeout);
    virtual ~GenericMessageSender();

    GenericMessageSender(const GenericMessageSender&) = delete;
    GenericMessageSender& operator=(const GenericMessageSender&) = delete;

    /**
     * @brief Typed call
     * @param fifo request queue, or null when the request must not be queued: with a queue, a
     *             request that would overtake queued ones, or that is not answered (not connected,
     *             time-out), is stored with connector_id and the result is Delayed
     * @param error_code, error_message set only from a CALLERROR (result Error)
     */
    template <typename RequestType, typename ResponseType>
    CallResult call(const std::string& action, const RequestType& request, ResponseType& response,
                    std::string& error_code, std::string& error_message, IRequestFifo* fifo,
                    unsigned int connector_id) {
        try {
            std::unique_ptr<IMessageConverter<RequestType>> request_converter =
                m_messages_converter.getRequestConverter<RequestType>(action);
            std::unique_ptr<IMessageConverter<ResponseType>> response_converter =
                m_messages_converter.getResponseConverter<ResponseType>(action);
            if (!request_converter || !response_converter) {
                return CallResult::Failed;
            }

            rapidjson::Document payload;
            payload.SetObject();
            request_converter->setAllocator(&payload.GetAllocator());
            if (!request_converter->toJson(request, payload)) {
                return CallResult::Failed;
            }

            // A new request never overtakes the queued ones
            if ((fifo != nullptr) && !fifo->empty()) {
                fifo->push(connector_id, action, payload);
                return CallResult::Delayed;
            }

            rapidjson::Document rpc_frame;
            rapidjson::Value response_value;
            if (!m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message,
                            m_timeout)) {
                if (fifo != nullptr) {
                    fifo->push(connector_id, action, payload);
                    return CallResult::Delayed;
                }
                return CallResult::Failed;
            }
            if (!error_code.empty()) {
                return CallResult::Error;
            }
            return convertResponse(action, rpc_frame, response_value, *response_converter, response);
        } catch (const std::exception& e) {
            logException(action, e.what());
        } catch (...) {
            logException(action, nullptr);
        }
        return CallResult::Failed;
    }

    /**
     * @brief Sends again a request taken from the request queue, unchanged; never queues it
     * @return Ok, Failed or Error (the CALLERROR's code and text are dropped)
     */
    template <typename ResponseType>
    CallResult call(const std::string& action, const rapidjson::Document& payload, ResponseType& response) {
        try {
            std::unique_ptr<IMessageConverter<ResponseType>> response_converter =
                m_messages_converter.getResponseConverter<ResponseType>(action);
            if (!response_converter) {
                return CallResult::Failed;
            }

            rapidjson::Document rpc_frame;
            rapidjson::Value response_value;
            std::string error_code;
            std::string error_message;
            if (!m_rpc.call(action, payload, rpc_frame, response_value, error_code, error_message,
                            m_timeout)) {
                return CallResult::Failed;
            }
            if (!error_code.empty()) {
                return CallResult::Error;
            }
            return convertResponse(action, rpc_frame, response_value, *response_converter, response);
        } catch (const std::exception& e) {
            logException(action, e.what());
        } catch (...) {
            logException(action, nullptr);
        }
        return CallResult::Failed;
    }

private:
    ocpp::rpc::IRpc& m_rpc;
    const GenericMessagesConverter& m_messages_converter;
    const IMessagesValidator& m_messages_validator;
    const std::chrono::milliseconds m_timeout;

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
