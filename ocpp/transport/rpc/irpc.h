#ifndef OCPP_RPC_IRPC_H
#define OCPP_RPC_IRPC_H

#include <rapidjson/document.h>

#include <chrono>
#include <string>

namespace ocpp {
namespace rpc {

/** @brief OCPP-J remote procedure calls over one link */
class IRpc
{
  public:
    class IListener;
    class ISpy;

    virtual ~IRpc() { }

    virtual bool isConnected() const = 0;
    /**
     * @brief Sends a CALL and waits for its result
     * @return true when a CALLRESULT (error code empty) or a CALLERROR (error code set) with the
     *         call's unique id came back within the timeout
     */
    virtual bool call(const std::string&        action,
                      const rapidjson::Document& payload,
                      rapidjson::Document&       rpc_frame,
                      rapidjson::Value&          response,
                      std::string&               error_code,
                      std::string&               error_description,
                      std::chrono::milliseconds timeout)        = 0;
    virtual void registerListener(IListener& listener) = 0;
    virtual void registerSpy(ISpy& spy)                = 0;
    virtual void unregisterSpy(ISpy& spy)              = 0;
};

/** @brief Receiver of the link's events and of incoming CALLs */
class IRpc::IListener
{
  public:
    virtual ~IListener() { }
    virtual void rpcDisconnected() = 0;
    virtual void rpcError()        = 0;
    /**
     * @brief Handles one incoming CALL
     *
     * The payload and its strings live in the received frame's memory until the call returns;
     * a copy kept longer must copy the strings (a CopyFrom shares them).
     * @return true: answer the response as CALLRESULT; false with a non-empty error code: answer a
     *         CALLERROR; false with an empty error code: no answer
     */
    virtual bool rpcCallReceived(const std::string&      action,
                                 const rapidjson::Value& payload,
                                 rapidjson::Document&    response,
                                 std::string&            error_code,
                                 std::string&            error_description) = 0;
};

/** @brief Observer of the raw frames received and sent */
class IRpc::ISpy
{
  public:
    virtual ~ISpy() { }
    virtual void rcpMessageReceived(const std::string& msg) = 0;
    virtual void rcpMessageSent(const std::string& msg)     = 0;
};

} // namespace rpc
} // namespace ocpp

#endif // OCPP_RPC_IRPC_H
