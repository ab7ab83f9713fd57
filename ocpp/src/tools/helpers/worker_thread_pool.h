#ifndef OCPP_HELPERS_WORKERTHREADPOOL_H
#define OCPP_HELPERS_WORKERTHREADPOOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/helpers/queue.h"

namespace ocpp {
namespace helpers {

/** @brief Interface of a job run by a worker thread */
class IJob {
public:
    virtual ~IJob() {}
    virtual void run() = 0;
};

template <typename ReturnType>
class JobBase;
template <typename ReturnType>
class Job;
template <typename ReturnType>
class Waiter;

/** @brief State of a posted job that outlives the pool's reference to it */
template <>
class JobBase<void> : public IJob {
public:
    JobBase() : m_success(true), m_mutex(), m_cond(), m_done(false) {}
    virtual ~JobBase() {}

    /** @brief Blocks until the job has run */
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_done.load(); });
    }

    /** @brief Blocks at most timeout for the job to run; true when it has run */
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [this] { return m_done.load(); });
    }

    bool isDone() const { return m_done; }

    /** @brief False when the job's function was empty or threw */
    bool success() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_success;
    }

protected:
    void setDone(bool success) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_success = success;
            m_done = true;
        }
        m_cond.notify_all();
    }

private:
    bool m_success;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<bool> m_done;
};

/** @brief Job holding the function to run */
template <>
class Job<void> : public JobBase<void> {
public:
    explicit Job(const std::function<void()>& function) : JobBase<void>(), m_function(function) {}
    virtual ~Job() {}

    void run() override {
        bool success = true;
        try {
            m_function();  // an empty function throws std::bad_function_call
        } catch (...) {
            success = false;
        }
        setDone(success);
    }

private:
    std::function<void()> m_function;
};

/** @brief Handle on a posted job */
template <>
class Waiter<void> {
public:
    Waiter() : m_job() {}
    explicit Waiter(const std::shared_ptr<JobBase<void>>& job) : m_job(job) {}

    /** @brief Blocks until the job has run (returns at once for an empty waiter) */
    void wait() {
        if (m_job) {
            m_job->wait();
        }
    }

    /** @brief Blocks at most timeout; true when the job has run */
    bool waitFor(std::chrono::milliseconds timeout) { return m_job ? m_job->waitFor(timeout) : true; }

    bool isDone() const { return m_job ? m_job->isDone() : false; }

    /** @brief Valid once the job has run: false when its function was empty or threw */
    bool success() const { return m_job ? m_job->success() : false; }

private:
    std::shared_ptr<JobBase<void>> m_job;
};

/** @brief Fixed set of worker threads running posted jobs in posting order */
class WorkerThreadPool {
public:
    explicit WorkerThreadPool(std::size_t count);
    virtual ~WorkerThreadPool();

    WorkerThreadPool(const WorkerThreadPool&) = delete;
    WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

    /** @brief Queues a copy of function; the job lives until a worker has run it */
    template <typename ReturnType>
    Waiter<ReturnType> run(std::function<ReturnType()> function);

    /** @brief Appends a job to the job queue */
    virtual void queue(const std::shared_ptr<IJob>& job);

private:
    void workerThread();

    std::atomic<bool> m_stop;
    std::vector<std::unique_ptr<std::thread>> m_threads;
    Queue<std::shared_ptr<IJob>, std::numeric_limits<std::size_t>::max()> m_jobs;
};

template <>
inline Waiter<void> WorkerThreadPool::run<void>(std::function<void()> function) {
    auto job = std::make_shared<Job<void>>(function);
    queue(job);
    return Waiter<void>(job);
}

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_WORKERTHREADPOOL_H
