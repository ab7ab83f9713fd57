// Test helper: what a 1.6 manager needs around it without the charge point: configuration
// doubles, a SQLite file in a scratch folder, timer and worker pools, connectors, and the message
// framework of CsLink (converters, schemas, dispatcher, sender, RPC client linked to a peer).
#ifndef OCPP_TESTS_OCPP16_MANAGER_STACK_H
#define OCPP_TESTS_OCPP16_MANAGER_STACK_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "database/database.h"
#include "ocpp16_cs_link.h"
#include "scratch_dir.h"
#include "support/ocpp16_config_doubles.h"
#include "support/ocpp16_events_handler_double.h"
#include "tools/config/internal_config_manager.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"

namespace ocpp16test {

/** Holds every thread of a worker pool on a job until released: the jobs queued meanwhile wait */
class WorkerBlockers {
public:
    WorkerBlockers(ocpp::helpers::WorkerThreadPool& pool, unsigned int threads) : m_pool(pool), m_threads(threads) {
        occupy([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_released; });
        });
    }
    ~WorkerBlockers() { release(); }

    /** Ends the blocking jobs and returns once every job queued before has ended (the pool runs
     *  in order: when all threads run the closing jobs, none runs an earlier one) */
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_released) {
                return;
            }
            m_released = true;
        }
        m_cv.notify_all();
        occupy([] {});
    }

private:
    /** Runs the job on every thread at once; once released, also waits for the jobs' ends */
    void occupy(const std::function<void()>& then) {
        unsigned int target = 0;
        bool released = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            target = m_running + m_threads;
            released = m_released;
        }
        std::vector<ocpp::helpers::Waiter<void>> waiters;
        for (unsigned int i = 0; i < m_threads; i++) {
            waiters.push_back(m_pool.run<void>([this, then, target] {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_running++;
                    m_cv.notify_all();
                    m_cv.wait(lock, [this, target] { return m_running >= target; });
                }
                then();
            }));
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(30), [this, target] { return m_running >= target; }));
        lock.unlock();
        if (released) {
            for (auto& waiter : waiters) {
                waiter.wait();
            }
        }
    }

    ocpp::helpers::WorkerThreadPool& m_pool;
    const unsigned int m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned int m_running = 0;
    bool m_released = false;
};

/** Trigger message manager that only keeps the registered handlers */
class TriggerHandlers : public ocpp::chargepoint::ITriggerMessageManager {
public:
    void registerHandler(ocpp::types::ocpp16::MessageTrigger message, ITriggerMessageHandler& handler) override {
        standard[message] = &handler;
    }
    void registerHandler(ocpp::types::ocpp16::MessageTriggerEnumType message,
                         IExtendedTriggerMessageHandler& handler) override {
        extended[message] = &handler;
    }
    std::map<ocpp::types::ocpp16::MessageTrigger, ITriggerMessageHandler*> standard;
    std::map<ocpp::types::ocpp16::MessageTriggerEnumType, IExtendedTriggerMessageHandler*> extended;
};

/** Everything below a manager, on the message framework of CsLink; the link's incoming CALLs go
 *  to the dispatcher */
struct ManagerStack : public cp16test::CsLink {
    static constexpr unsigned int WORKER_THREADS = 2;

    explicit ManagerStack(std::chrono::milliseconds call_timeout = std::chrono::milliseconds(2000))
        : CsLink(call_timeout),
          converters(converter),
          validators(validator),
          scratch(),
          database(),
          internal_config(database),
          stack_config(),
          ocpp_config(),
          events(),
          timer_pool(),
          worker_pool(WORKER_THREADS),
          connectors(ocpp_config, database, timer_pool),
          triggers() {
        EXPECT_TRUE(loaded);
        EXPECT_TRUE(database.open((scratch / "ocpp16.db").string()));
        internal_config.initDatabaseTable();
        internal_config.createKey("LastRegistrationStatus", "");
        stack_config.set("RetryInterval", "300");
        connectors.initDatabaseTable();
    }

    /** Stops the link and drops the kept handlers before the managers and the pools go */
    ~ManagerStack() { stopLink(); }

    using CsLink::connect;
    bool connect(const peertest::NodePeer& peer, int count = 1) {
        return link.start(peer, std::chrono::milliseconds(200)) && link.waitConnected(count);
    }

    /** Reads one connector back from the database file */
    void reload(unsigned int id, const std::function<void(ocpp::chargepoint::Connector&)>& check) {
        ocpp::database::Database db;
        ASSERT_TRUE(db.open((scratch / "ocpp16.db").string()));
        ocpp::chargepoint::Connectors copy(ocpp_config, db, timer_pool);
        copy.initDatabaseTable();
        ASSERT_NE(copy.getConnector(id), nullptr);
        check(*copy.getConnector(id));
    }

    /** Returns once every job queued on the worker pool before has ended */
    void drainWorkers() { WorkerBlockers drain(worker_pool, WORKER_THREADS); }

    std::string lastRegistrationStatus() {
        std::string value;
        internal_config.getKey("LastRegistrationStatus", value);
        return value;
    }

    /** The link's converters and schemas */
    ocpp::messages::ocpp16::MessagesConverter& converters;
    ocpp::messages::ocpp16::MessagesValidator& validators;
    testdir::ScratchDir scratch;
    ocpp::database::Database database;
    ocpp::config::InternalConfigManager internal_config;
    StackConfig stack_config;
    OcppConfig ocpp_config;
    EventsHandler events;
    ocpp::helpers::TimerPool timer_pool;
    ocpp::helpers::WorkerThreadPool worker_pool;
    ocpp::chargepoint::Connectors connectors;
    TriggerHandlers triggers;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_OCPP16_MANAGER_STACK_H
