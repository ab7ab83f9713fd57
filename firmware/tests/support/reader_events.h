#pragma once

// Test helper: records what a reader driver reports through its callbacks.

#include <mutex>
#include <string>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"

namespace testsupport {

class ReaderEvents {
public:
    using State = zyl::driver::rfid::RFIDConnectionStateE;

    void attach(zyl::driver::rfid::RFIDReaderBase& reader) {
        reader.cardReadCallback = &ReaderEvents::onCard;
        reader.cardRemovedCallback = &ReaderEvents::onRemoved;
        reader.statusCallback = &ReaderEvents::onStatus;
        reader.context = this;
    }

    std::vector<std::string> cards() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cards;
    }
    size_t cardCount(const std::string& uid) const {
        size_t n = 0;
        for (const std::string& c : cards()) n += c == uid;
        return n;
    }
    size_t removed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_removed;
    }
    std::vector<State> states() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cards.clear();
        m_removed = 0;
        m_states.clear();
    }

private:
    static void onCard(const zyl::String& uid, void* context) {
        auto* self = static_cast<ReaderEvents*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_cards.emplace_back(uid.c_str());
    }
    static void onRemoved(void* context) {
        auto* self = static_cast<ReaderEvents*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ++self->m_removed;
    }
    static void onStatus(State state, void* context) {
        auto* self = static_cast<ReaderEvents*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_states.push_back(state);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_cards;
    size_t m_removed = 0;
    std::vector<State> m_states;
};

}  // namespace testsupport
