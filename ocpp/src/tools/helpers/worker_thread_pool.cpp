/*
 * Starts worker threads that take jobs from one shared queue and run them; the destructor sets
 * m_stop, disables the queue and joins the threads.
 */
#include "tools/helpers/worker_thread_pool.h"

#include "tools/helpers/thread_name.h"

namespace ocpp {
namespace helpers {

WorkerThreadPool::WorkerThreadPool(std::size_t count) : m_stop(false), m_threads(), m_jobs() {
    m_threads.reserve(count);
    for (std::size_t i = 0; i < count; i++) {
        m_threads.push_back(std::make_unique<std::thread>(&WorkerThreadPool::workerThread, this));
    }
}

WorkerThreadPool::~WorkerThreadPool() {
    m_stop = true;
    m_jobs.setEnable(false);
    for (auto& thread : m_threads) {
        thread->join();
    }
    m_threads.clear();
}

void WorkerThreadPool::queue(const std::shared_ptr<IJob>& job) { m_jobs.push(job); }

void WorkerThreadPool::workerThread() {
    setThreadName("OCPP-Worker");
    while (!m_stop) {
        std::shared_ptr<IJob> job;
        if (m_jobs.pop(job)) {
            // Nothing catches here: an exception leaving run() would end the process, so jobs must
            // handle their own.
            job->run();
        }
    }
}

}  // namespace helpers
}  // namespace ocpp
