#ifndef OCPP_RPC_RPC_BASE_H
#define OCPP_RPC_RPC_BASE_H

#include "rpc/irpc.h"
#include "tools/helpers/queue.h"
#include "tools/json/json_parse.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ocpp {
namespace rpc {

class RpcPool;

/** @brief OCPP-J framing, call matching and incoming-call dispatch, independent of the transport */
class RpcBase : public IRpc
{
    friend class RpcPool;

  public:
    struct RpcMessageOwner;

    /** @brief One received frame */
    struct RpcMessage
    {
        /** @brief A CALL, its frame in recycled memory */
        RpcMessage(const std::string& _unique_id, const std::string& _action, std::unique_ptr<ocpp::json::FrameDocument> _call_frame)
            : unique_id(_unique_id), action(_action), call_frame(std::move(_call_frame)), rpc_frame(), payload(), error_code(),
              error_description(), owner()
        {
        }

        /** @brief A CALLRESULT or CALLERROR, its frame given to the caller */
        RpcMessage(const std::string& _unique_id, std::unique_ptr<rapidjson::Document> _rpc_frame)
            : unique_id(_unique_id), action(), call_frame(), rpc_frame(std::move(_rpc_frame)), payload(), error_code(),
              error_description(), owner()
        {
        }

        std::string unique_id;
        /** @brief Action of a CALL, empty for results */
        std::string action;
        /** @brief The whole frame of a CALL; owns the memory of the values below */
        std::unique_ptr<ocpp::json::FrameDocument> call_frame;
        /** @brief The whole frame of a result; owns the memory of the values below */
        std::unique_ptr<rapidjson::Document> rpc_frame;
        rapidjson::Value                     payload;
        /** @brief Error code of a CALLERROR, null otherwise */
        rapidjson::Value error_code;
        /** @brief Error description of a CALLERROR, null otherwise */
        rapidjson::Value                 error_description;
        std::shared_ptr<RpcMessageOwner> owner;
    };

    /** @brief Link between the messages queued on a receive pool and the RPC object */
    struct RpcMessageOwner
    {
        explicit RpcMessageOwner(RpcBase& _rpc) : mutex(), rpc(&_rpc), enabled(true) { }

        std::mutex mutex;
        RpcBase*   rpc;
        bool       enabled;
    };

    /** @brief Received requests of one link waiting for their handler. A central system has one
     *         call outstanding at a time: beyond this, the link floods and a request is refused. */
    static constexpr std::size_t REQUESTS_MAX = 64;
    /** @brief Received results waiting for the one call in progress (older ones are dropped at
     *         each call) */
    static constexpr std::size_t RESULTS_MAX = 16;
    using RpcMessageQueue = ocpp::helpers::Queue<std::shared_ptr<RpcMessage>, REQUESTS_MAX>;
    using RpcResultQueue  = ocpp::helpers::Queue<std::shared_ptr<RpcMessage>, RESULTS_MAX>;

    /** @brief Receive pool may be null: the object then runs its own receive thread */
    explicit RpcBase(RpcPool* pool = nullptr, std::chrono::milliseconds late_result_keep = LATE_RESULT_KEEP);
    virtual ~RpcBase();

    RpcBase(const RpcBase&)            = delete;
    RpcBase& operator=(const RpcBase&) = delete;

    bool call(const std::string&        action,
              const rapidjson::Document& payload,
              rapidjson::Document&       rpc_frame,
              rapidjson::Value&          response,
              std::string&               error_code,
              std::string&               error_description,
              std::chrono::milliseconds timeout,
              Resend*                    resend = nullptr) override;
    void releaseResult() override;
    std::chrono::milliseconds lateResultKeep() const override { return m_late_result_keep; }
    void registerListener(IRpc::IListener& listener) override { m_rpc_listener = &listener; }
    void registerLateResultListener(IRpc::ILateResultListener* listener) override;
    void registerSpy(IRpc::ISpy& spy) override { m_spies.insert(&spy); }
    void unregisterSpy(IRpc::ISpy& spy) override { m_spies.erase(&spy); }

  protected:
    void start();
    void stop();
    /** @brief The link is lost: the call in progress ends at once without an answer, and no
     *         result of the lost link's calls is taken on the next one */
    void processDisconnected();
    /** @brief Gives the frame to every spy, then to the transport */
    bool send(const std::string& msg);
    /** @brief Entry for every received text message */
    void processReceivedData(const void* data, size_t size);
    virtual bool doSend(const std::string& msg) = 0;
    IRpc::IListener* rpcListener() const { return m_rpc_listener; }
    /** @brief Error code answered when a handler raises a converter or JSON exception */
    void setFormatViolationCode(const std::string& code) { m_format_violation_code = code; }
    /** @brief Answers the OCPP-J codes in their OCPP 2.0.1 spelling (FormatViolation, OccurrenceConstraintViolation) */
    void setOcpp201Codes(bool on) { m_ocpp201_codes = on; }

  public:
    /** @brief Why a received frame is refused: code, short text and the message id when it can be read */
    struct FrameFault
    {
        std::string unique_id;
        const char* code        = "ProtocolError";
        const char* description = nullptr;
    };

  private:
    RpcPool*                         m_pool;
    IRpc::IListener*                 m_rpc_listener;
    std::unordered_set<IRpc::ISpy*>  m_spies;
    // Set at each start while a worker may be reading it in call()
    std::atomic<std::int32_t>        m_transaction_id;
    std::mutex                       m_call_mutex;
    RpcMessageQueue                  m_requests_queue;
    RpcResultQueue                   m_results_queue;
    std::unique_ptr<std::thread>     m_rx_thread;
    std::shared_ptr<RpcMessageOwner> m_rpc_owner;
    /** @brief Cleared when the request queue is disabled, ends the receive thread */
    std::atomic<bool> m_rx_enabled;
    std::string       m_format_violation_code;
    bool              m_ocpp201_codes;

    /** @brief A call that gave up, kept for its late result */
    struct GaveUp
    {
        std::string                           unique_id;
        std::string                           action;
        std::chrono::steady_clock::time_point at;
        /** @brief Resend::awaited of the call, empty when none */
        std::function<bool()> awaited;
        /** @brief Resend::answered_again of the call: kept after a result */
        bool again;
        /** @brief A result with its id came (kept for the further ones) */
        bool answered;
    };
    /** @brief Guards the ids below, the late-result listener and the hand-over to the waiting call */
    std::mutex m_late_mutex;
    /** @brief Ids whose result answers the call in progress; empty between calls */
    std::vector<std::string>     m_accepted_ids;
    /** @brief Counts the links lost; a call that saw it change ends as lost */
    std::uint64_t                m_links_lost = 0;
    std::deque<GaveUp>           m_gave_up;
    IRpc::ILateResultListener*   m_late_listener;
    const std::chrono::milliseconds m_late_result_keep;
    /** @brief Results handed to the call in progress, not yet taken; with m_result_held, the
     *         requests received after a result wait until its caller has acted on it */
    static constexpr std::chrono::seconds RESULT_HOLD_MAX{5};
    unsigned int            m_results_unreturned = 0;
    bool                    m_result_held        = false;
    std::condition_variable m_results_returned;

    /** @brief Forgets the calls that gave up and are no longer awaited once their keep time passed,
     *         and beyond keep of them the oldest (m_late_mutex held) */
    void forgetGaveUp(std::size_t keep);
    /** @brief Keeps the id of a call that gave up, or of a send answered whose further results
     *         are wanted (m_late_mutex held) */
    void rememberGaveUp(const std::string& unique_id,
                        const std::string& action,
                        std::function<bool()> awaited,
                        bool                  again,
                        bool                  answered = false);
    /** @brief Routes a received result: to the waiting call, to the late listener or nowhere */
    void dispatchResult(std::shared_ptr<RpcMessage> message);

    bool decodeCall(std::unique_ptr<ocpp::json::FrameDocument> call_frame, FrameFault& fault);
    bool decodeResult(std::unique_ptr<rapidjson::Document> rpc_frame, FrameFault& fault);
    void processIncomingRequest(std::shared_ptr<RpcMessage>& rpc_message);
    void sendCallError(const std::string& unique_id, const std::string& error_code, const std::string& error_description);
    void rxThread();
};

} // namespace rpc
} // namespace ocpp

#endif // OCPP_RPC_RPC_BASE_H
