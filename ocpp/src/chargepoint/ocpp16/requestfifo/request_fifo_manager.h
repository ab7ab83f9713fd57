#ifndef OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages/irequest_fifo.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config
namespace helpers {
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class CallAttempts;
class GenericMessageSender;
namespace ocpp16 {
struct StartTransactionReq;
struct StartTransactionConf;
}  // namespace ocpp16
}  // namespace messages

namespace chargepoint {

class Connectors;
class IStatusManager;
class IAuthentManager;

/** @brief Told how the queued StartTransaction requests end */
class IStartTransactionListener {
public:
    virtual ~IStartTransactionListener() = default;
    /**
     * @brief A queued StartTransaction was answered, its connector's transaction_id_offline already
     *        holding the answered id, or dropped (response null); no lock held
     */
    virtual void startTransactionEnded(const ocpp::messages::ocpp16::StartTransactionReq& request,
                                       const ocpp::messages::ocpp16::StartTransactionConf* response) = 0;
    /** @brief The queue is empty: a transaction still under a provisional id takes its connector's learned id */
    virtual void requestsDrained() = 0;
};

/**
 * @brief Sends the queued requests in push order once the link is up and the charge point is
 *        registered, each at most TransactionMessageAttempts + 1 times, TransactionMessageRetryInterval
 *        apart, taking the first answer to any of its sends (also one that came after its send gave
 *        up), and gives the queued messages of an offline transaction the id its StartTransaction
 *        was answered with
 *
 * A StartTransaction whose last send got no answer stays at the head, sent no more, until its
 * answer comes or can no longer come (the link was lost, or the late-answer wait passed): the
 * messages of its transaction behind it need its id. Every further id the central system hands
 * out for the same start is stopped at once as a transaction that delivered nothing.
 */
class RequestFifoManager : public ocpp::messages::IRequestFifo::IListener {
public:
    RequestFifoManager(ocpp::config::IOcppConfig& ocpp_config,
                       ocpp::helpers::ITimerPool& timer_pool,
                       ocpp::helpers::WorkerThreadPool& worker_pool,
                       Connectors& connectors,
                       ocpp::messages::GenericMessageSender& msg_sender,
                       ocpp::messages::IRequestFifo& fifo,
                       IStatusManager& status_manager,
                       IAuthentManager& authent_manager,
                       std::chrono::milliseconds late_answer_wait = LATE_ANSWER_WAIT);
    ~RequestFifoManager() override;

    RequestFifoManager(const RequestFifoManager&) = delete;
    RequestFifoManager& operator=(const RequestFifoManager&) = delete;

    /** @brief No run starts after this; waits for a running one. Safe to call twice. */
    void stop();

    /** @brief The link to the central system came up or went down */
    void updateConnectionStatus(bool connected);

    /** @brief Sets the one listener of the queued StartTransaction requests (null: none) */
    void setStartTransactionListener(IStartTransactionListener* listener) { m_start_listener.store(listener); }

    /** @brief A request was queued: starts a run unless one is backing off (fifo's lock held) */
    void requestQueued() override;

    /** @brief Re-check delay while connected and not yet registered */
    static constexpr std::chrono::milliseconds REGISTRATION_CHECK_DELAY{250};
    /** @brief How long a StartTransaction waits for an answer after its last send: as long as the
     *         link keeps a late result */
    static constexpr std::chrono::minutes LATE_ANSWER_WAIT{10};

private:
    /** @brief How one entry ended */
    enum class Outcome {
        /** @brief Answered and handled: remove it */
        Done,
        /** @brief Not answered, refused or unusable: stays at the head; each frame sent counts */
        Failed,
        /** @brief Cannot be sent (damaged, unknown action, no id to give it): removed */
        Dropped
    };

    /** @brief A further id handed out for a start, to be stopped */
    struct Extra {
        unsigned int connector_id;
        int kept;
        int extra;
        int meter_start;
        std::string timestamp;
    };
    /** @brief The extra ids reported on the receive thread, stopped on a worker */
    struct Extras {
        std::mutex mutex;
        std::vector<Extra> pending;
    };

    void postRun();
    void processFifoRequest();
    Outcome handle(unsigned int connector_id, const std::string& action, rapidjson::Document& payload);
    Outcome sendStart(unsigned int connector_id, const rapidjson::Document& payload);
    Outcome sendStop(unsigned int connector_id, rapidjson::Document& payload);
    /** @brief Gives a negative transactionId the connector's learned id; false when none can be */
    bool substituteTransactionId(unsigned int connector_id, const std::string& action, rapidjson::Document& payload);
    void dropStart(unsigned int connector_id, const rapidjson::Document& payload);
    /** @brief The sends of the entry at the head, new ones when another entry is there */
    ocpp::messages::CallAttempts& headAttempts(unsigned int connector_id, const std::string& action,
                                               const std::string& text);
    void forgetHead();
    /** @brief Whether the exhausted start at the head still waits for its answer (the timer set);
     *         false when it is given up, with its line logged */
    bool awaitAnswer(unsigned int connector_id, const rapidjson::Document& payload,
                     ocpp::messages::CallAttempts& attempts);
    /** @brief Queues a StopTransaction for each extra id reported */
    void stopExtras();

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    ocpp::messages::IRequestFifo& m_fifo;
    IStatusManager& m_status_manager;
    IAuthentManager& m_authent_manager;
    std::atomic<IStartTransactionListener*> m_start_listener;
    ocpp::helpers::JobGuard m_guard;
    ocpp::helpers::Timer m_timer;
    /** @brief Held for a whole run */
    std::mutex m_mutex;
    /** @brief The entry at the head whose sends m_attempts counts */
    unsigned int m_head_connector;
    std::string m_head_action;
    std::string m_head_text;
    std::unique_ptr<ocpp::messages::CallAttempts> m_attempts;
    /** @brief Link losses seen, and their count at the head's last send */
    std::atomic<unsigned int> m_link_losses;
    unsigned int m_head_link;
    /** @brief The exhausted start at the head waits for its answer until then */
    bool m_head_waits;
    std::chrono::steady_clock::time_point m_head_deadline;
    const std::chrono::milliseconds m_late_answer_wait;
    /** @brief The extra ids not yet stopped, and those stopped (bounded) */
    std::shared_ptr<Extras> m_extras;
    std::mutex m_mutex_extras;
    std::vector<int> m_stopped_extras;
    /** @brief A posted run has not started yet */
    std::atomic<bool> m_run_posted;
    /** @brief The timer holds the next run back (retry interval or registration check) */
    std::atomic<bool> m_waiting;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H
