#ifndef OCPP_RPC_IRPC_H
#define OCPP_RPC_IRPC_H

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ocpp {
namespace rpc {

/** @brief OCPP-J remote procedure calls over one link */
class IRpc
{
  public:
    class IListener;
    class ISpy;
    class ILateResultListener;

    /** @brief A request sent again: the result of an earlier send of it also answers this call */
    struct Resend
    {
        /** @brief In: message ids of the earlier sends */
        std::vector<std::string> earlier;
        /** @brief Out: this send's message id, empty when no frame went out or its link was lost
         *         before an answer came */
        std::string sent;
        /** @brief Out: the message id whose result answered the call, empty when none did */
        std::string answered;
        /** @brief When set, told the id of this send when it gave up, before its late result can
         *         reach the late-result listener */
        std::function<void(const std::string&)> gave_up;
        /** @brief When set, the id of this send, once it gave up, is kept for its late result while
         *         this returns true (a caller still waits for the answer), beyond LATE_RESULTS_MAX
         *         and LATE_RESULT_KEEP; called under the link's lock, it must not call back */
        std::function<bool()> awaited;
        /** @brief In: the result the call takes stays held until releaseResult(): the requests
         *         received after it wait, so the caller acts on the result before they are read */
        bool hold = false;
        /** @brief When set, every further result with the id of a send, after the one taken or
         *         handed over (the same call answered twice), reaches the late-result listener too:
         *         told the id whose result answered the call before a further one can reach it */
        std::function<void(const std::string&)> answered_again;
    };

    /** @brief Calls that gave up whose result is still taken as a late one, the oldest forgotten
     *         first; a call still awaited (Resend::awaited) is not counted and not forgotten */
    static constexpr std::size_t LATE_RESULTS_MAX = 64;
    /** @brief How long the id of a call that gave up is kept for its late result, unless awaited
     *         (the default of lateResultKeep()) */
    static constexpr std::chrono::minutes LATE_RESULT_KEEP{10};

    virtual ~IRpc() { }

    virtual bool isConnected() const = 0;
    /** @brief How long the id of a call that gave up is kept for its late result, unless awaited */
    virtual std::chrono::milliseconds lateResultKeep() const = 0;
    /**
     * @brief Sends a CALL and waits for its result
     * @return true when a CALLRESULT (error code empty) or a CALLERROR (error code set) with the
     *         call's unique id (or one of resend's earlier ids) came back within the timeout
     */
    virtual bool call(const std::string&        action,
                      const rapidjson::Document& payload,
                      rapidjson::Document&       rpc_frame,
                      rapidjson::Value&          response,
                      std::string&               error_code,
                      std::string&               error_description,
                      std::chrono::milliseconds timeout,
                      Resend*                    resend = nullptr) = 0;
    /** @brief Ends the hold of the result a call with Resend::hold took */
    virtual void releaseResult() { }
    virtual void registerListener(IListener& listener) = 0;
    /** @brief Sets the one receiver of the results that come after their call gave up (null: none) */
    virtual void registerLateResultListener(ILateResultListener* listener) = 0;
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

/** @brief Receiver of the results that came after their call had given up */
class IRpc::ILateResultListener
{
  public:
    virtual ~ILateResultListener() { }
    /**
     * @brief A CALLRESULT or CALLERROR (error code set) for the call unique_id that had timed out;
     *        on the receive thread. The frame owns the payload's memory; both may be taken (swapped).
     * @return true when the result is held as a held call's (Resend::hold): the requests received
     *         after it wait until releaseResult()
     */
    virtual bool rpcLateResult(const std::string&   unique_id,
                               const std::string&   action,
                               rapidjson::Document& rpc_frame,
                               rapidjson::Value&    payload,
                               const std::string&   error_code,
                               const std::string&   error_description) = 0;
};

} // namespace rpc
} // namespace ocpp

#endif // OCPP_RPC_IRPC_H
