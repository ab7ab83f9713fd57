#ifndef OCPP_HELPERS_QUEUE_H
#define OCPP_HELPERS_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace ocpp {
namespace helpers {

/** @brief Blocking FIFO shared by producer and consumer threads */
template <typename ItemType, std::size_t MAX_SIZE>
class Queue {
public:
    Queue() : m_mutex(), m_cond(), m_items(), m_enabled(true) {}

    virtual ~Queue() {}

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    /** @brief Appends an item; false (item not taken) when MAX_SIZE items are held */
    bool push(ItemType&& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() >= MAX_SIZE) {
            return false;
        }
        m_items.push_back(std::move(item));
        m_cond.notify_one();
        return true;
    }

    /** @brief Appends a copy of an item; false when MAX_SIZE items are held */
    bool push(const ItemType& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() >= MAX_SIZE) {
            return false;
        }
        m_items.push_back(item);
        m_cond.notify_one();
        return true;
    }

    /**
     * @brief Waits up to timeout milliseconds for an item and moves the oldest into item
     * @return false on time-out or while the queue is disabled
     */
    bool pop(ItemType& item, unsigned int timeout = 0xFFFFFFFFu) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        m_cond.wait_until(lock, deadline, [this] { return !m_enabled || !m_items.empty(); });
        if (!m_enabled || m_items.empty()) {
            return false;
        }
        item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    /** @brief Enables or disables pop, waking every waiting consumer */
    void setEnable(bool enabled) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enabled = enabled;
        m_cond.notify_all();
    }

    /** @brief Drops every item (pointees of raw pointers are not deleted) */
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }

    /** @brief Whether no item is held */
    bool isEmpty() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.empty();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<ItemType> m_items;
    std::atomic<bool> m_enabled;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_QUEUE_H
