#ifndef OCPP_MESSAGES_GENERICMESSAGEHANDLER_H
#define OCPP_MESSAGES_GENERICMESSAGEHANDLER_H

#include <memory>
#include <string>

#include "messages/generic_messages_converter.h"
#include "messages/imessage_dispatcher.h"

namespace ocpp {
namespace messages {

/**
 * @brief Handler of one incoming action: converts the payload into a request record, lets the
 *        owner fill the response record, and converts that into the response document
 *
 * The owner derives from one instance per action it answers, implements handleMessage and
 * registers the instance with the dispatcher.
 */
template <typename RequestType, typename ResponseType>
class GenericMessageHandler : public IMessageDispatcher::IMessageHandler {
public:
    /** @brief Takes its own copies of the action's converters from the registry */
    GenericMessageHandler(const std::string& action, const GenericMessagesConverter& messages_converter)
        : m_request_converter(messages_converter.getRequestConverter<RequestType>(action)),
          m_response_converter(messages_converter.getResponseConverter<ResponseType>(action)) {}
    virtual ~GenericMessageHandler() {}

    GenericMessageHandler(const GenericMessageHandler&) = delete;
    GenericMessageHandler& operator=(const GenericMessageHandler&) = delete;

    /** @brief The action argument is not used: the handler serves the action it was built for */
    bool handle(const std::string& action, const rapidjson::Value& payload, rapidjson::Document& response,
                std::string& error_code, std::string& error_message) override {
        (void)action;
        if (!m_request_converter || !m_response_converter) {
            error_code = "InternalError";
            return false;
        }

        RequestType request;
        if (!m_request_converter->fromJson(payload, request, error_code, error_message)) {
            return false;
        }
        ResponseType response_record;
        if (!handleMessage(request, response_record, error_code, error_message)) {
            return false;
        }
        m_response_converter->setAllocator(&response.GetAllocator());
        return m_response_converter->toJson(response_record, response);
    }

    /**
     * @brief Answers the request
     * @return true when the response is the answer; false refuses the call with the OCPP error
     *         code and text put into the two strings
     */
    virtual bool handleMessage(const RequestType& request, ResponseType& response, std::string& error_code,
                               std::string& error_message) = 0;

private:
    std::unique_ptr<IMessageConverter<RequestType>> m_request_converter;
    std::unique_ptr<IMessageConverter<ResponseType>> m_response_converter;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_GENERICMESSAGEHANDLER_H
