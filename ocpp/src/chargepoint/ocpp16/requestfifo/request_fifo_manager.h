#ifndef OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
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
class RequestFifo;
class IStatusManager;
class IAuthentManager;

/** @brief Told how the queued StartTransaction requests end */
class IStartTransactionListener {
public:
    virtual ~IStartTransactionListener() = default;
    /**
     * @brief A queued StartTransaction was answered, its connector's transaction_id_offline already
     *        holding the answered id, or dropped (response null); key: what names it (startKeyOf);
     *        no lock held
     */
    virtual void startTransactionEnded(const ocpp::messages::ocpp16::StartTransactionReq& request,
                                       std::int64_t key,
                                       const ocpp::messages::ocpp16::StartTransactionConf* response) = 0;
    /** @brief The queue is empty: a transaction still under a provisional id takes its connector's learned id */
    virtual void requestsDrained() = 0;
};

/**
 * @brief Sends the queued requests once the link is up and the charge point is registered, each
 *        at most TransactionMessageAttempts + 1 times, TransactionMessageRetryInterval apart, taking
 *        the first answer to any of its sends (also one that came after its send gave up), and gives
 *        the queued messages of an offline transaction the id its StartTransaction was answered with
 *
 * Each connector's requests go out in push order, one at a time: a request waits only for the
 * earlier ones of its connector, a request without connector (0) for every earlier one. A
 * StartTransaction whose last send got no answer stays at its connector's head, sent no more,
 * until its answer comes or can no longer come (the link was lost, or the late-answer wait
 * passed): the messages of its transaction behind it need its id. An id that comes after its start
 * was given up is its transaction's: the later messages of the transaction take it, and a
 * StopTransaction of it dropped for want of an id goes out again with it. Every further id the
 * central system hands out for the same start is stopped at once as a transaction that delivered
 * nothing.
 */
class RequestFifoManager : public ocpp::messages::IRequestFifo::IListener {
public:
    /** @brief std::invalid_argument when late_answer_wait is longer than the link keeps a late result */
    RequestFifoManager(ocpp::config::IOcppConfig& ocpp_config,
                       ocpp::helpers::ITimerPool& timer_pool,
                       ocpp::helpers::WorkerThreadPool& worker_pool,
                       Connectors& connectors,
                       ocpp::messages::GenericMessageSender& msg_sender,
                       RequestFifo& fifo,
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

    /** @brief While held nothing queued is sent; released, the queue runs again */
    void hold(bool held);

    /** @brief The registration was accepted: a run waiting for it starts now */
    void registrationAccepted();

    /** @brief A request was queued: starts a run unless the registration is awaited (fifo's lock held) */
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
        /** @brief The key the start was queued with */
        std::int64_t key;
        /** @brief The first answer's id; 0 when none was taken (the start was given up) */
        int kept;
        int extra;
        int meter_start;
        std::string timestamp;
        /** @brief The answer that handed the id out */
        std::string answer;
    };
    /** @brief A start given up, whose id may still come */
    struct GivenUp {
        unsigned int connector_id;
        std::int64_t key;
        /** @brief The start's payload */
        std::string start;
        /** @brief Its transaction's StopTransaction, dropped for want of an id; empty when none was */
        std::string stop;
        /** @brief No later start of its connector was sent: the connector's messages without id are
         *         its transaction's */
        bool current;
    };
    /** @brief The extra ids reported on the receive thread, stopped on a worker */
    struct Extras {
        std::mutex mutex;
        std::vector<Extra> pending;
    };

    /** @brief The first entry of a connector not yet done: its sends and how it waits */
    struct Head {
        std::uint32_t id = 0;
        /** @brief The key the entry was queued with */
        std::int64_t key = 0;
        std::unique_ptr<ocpp::messages::CallAttempts> attempts;
        /** @brief Link losses seen at its last send */
        unsigned int link = 0;
        /** @brief An exhausted start waiting for its answer until deadline */
        bool waits = false;
        std::chrono::steady_clock::time_point deadline;
        /** @brief Not sent again before then (retry interval, or the wait of a start) */
        std::chrono::steady_clock::time_point not_before;
    };

    void postRun();
    void processFifoRequest();
    /** @brief The head is not to be visited now: it backs off or waits, and no answer came late */
    bool holdsBack(const Head& head, std::chrono::steady_clock::time_point now) const;
    /** @brief Sends the connector's head entry, or takes its late answer, or ends its wait */
    void visit(Head& head, unsigned int connector_id, const std::string& action, rapidjson::Document& payload);
    /** @brief Arms the timer for the head that backs off or waits the shortest */
    void armTimer();
    Outcome handle(unsigned int connector_id, const std::string& action, std::int64_t key,
                   rapidjson::Document& payload, ocpp::messages::CallAttempts& attempts);
    Outcome sendStart(unsigned int connector_id, std::int64_t key, const rapidjson::Document& payload,
                      ocpp::messages::CallAttempts& attempts);
    Outcome sendStop(unsigned int connector_id, rapidjson::Document& payload, ocpp::messages::CallAttempts& attempts);
    /** @brief Gives a negative transactionId the connector's learned id; false when none can be */
    bool substituteTransactionId(unsigned int connector_id, const std::string& action, rapidjson::Document& payload);
    void dropStart(unsigned int connector_id, std::int64_t key, const rapidjson::Document& payload);
    /** @brief The head of the connector for the entry id, new when it was another entry's */
    Head& headOf(unsigned int connector_id, std::uint32_t id, std::int64_t key, const std::string& action,
                 const std::string& text);
    /** @brief The entry is done with: out of the queue, its head forgotten */
    void removeHead(unsigned int connector_id);
    /** @brief Whether the exhausted start at the head still waits for its answer (until its
     *         deadline); false when it is given up, with its line logged */
    bool awaitAnswer(Head& head, unsigned int connector_id, const rapidjson::Document& payload);
    /** @brief Queues a StopTransaction for each extra id reported, but for an id that came for a
     *         start given up: it goes to the start's transaction */
    void stopExtras();
    /** @brief Hands a late id of a start given up to its transaction; false when the start is not
     *         known as given up or its transaction has gone without a stop to give it (m_mutex held) */
    bool takeLateId(const Extra& entry);

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    RequestFifo& m_fifo;
    IStatusManager& m_status_manager;
    IAuthentManager& m_authent_manager;
    std::atomic<IStartTransactionListener*> m_start_listener;
    ocpp::helpers::JobGuard m_guard;
    ocpp::helpers::Timer m_timer;
    /** @brief Held for a whole run */
    std::mutex m_mutex;
    /** @brief Each connector's head, by connector (m_mutex) */
    std::map<unsigned int, Head> m_heads;
    /** @brief Link losses seen */
    std::atomic<unsigned int> m_link_losses;
    const std::chrono::milliseconds m_late_answer_wait;
    /** @brief The extra ids not yet stopped, and those stopped (bounded) */
    std::shared_ptr<Extras> m_extras;
    std::mutex m_mutex_extras;
    std::vector<int> m_stopped_extras;
    /** @brief The starts given up, the oldest first (m_mutex) */
    std::vector<GivenUp> m_given_up;
    /** @brief A posted run has not started yet */
    std::atomic<bool> m_run_posted;
    /** @brief The timer holds the next run back until the registration check */
    std::atomic<bool> m_waiting;
    std::atomic<bool> m_held{false};
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_REQUESTFIFOMANAGER_H
