#ifndef OCPP_MESSAGES_IMESSAGEDISPATCHER_H
#define OCPP_MESSAGES_IMESSAGEDISPATCHER_H

#include <rapidjson/document.h>

#include <string>

namespace ocpp {
namespace messages {

/** @brief Hands the incoming CALLs to the handlers of their actions */
class IMessageDispatcher {
public:
    class IMessageHandler;

    virtual ~IMessageDispatcher() {}

    /** @return true when the handler is now the one for this action */
    virtual bool registerHandler(const std::string& action, IMessageHandler& handler, bool allow_replace) = 0;

    /**
     * @return true when the response holds the CALLRESULT payload, false with the CALLERROR's
     *         error code and message
     */
    virtual bool dispatchMessage(const std::string& action, const rapidjson::Value& payload,
                                 rapidjson::Document& response, std::string& error_code,
                                 std::string& error_message) = 0;
};

/** @brief Handler of one action */
class IMessageDispatcher::IMessageHandler {
public:
    virtual ~IMessageHandler() {}

    /** @return the same as IMessageDispatcher::dispatchMessage */
    virtual bool handle(const std::string& action, const rapidjson::Value& payload,
                        rapidjson::Document& response, std::string& error_code,
                        std::string& error_message) = 0;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_IMESSAGEDISPATCHER_H
