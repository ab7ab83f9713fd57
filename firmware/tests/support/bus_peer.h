/*
 * Produces request and answer traffic over a pty pair and keeps what both ends saw for the test to
 * check. A poll of TestSlave sends one request, waits for four bytes and stores the result with
 * its times, while FarDevice's thread cuts the incoming bytes into requests, looks up the mode of
 * the address and holds each answer until it is due. Each class guards its records with its own
 * mutex and hands out copies, so a test can read them while traffic goes on.
 */
#pragma once

// Test helpers for RS485 buses: a slave driver with a small request/answer protocol, and the
// device side on the far end of a pty pair that answers it.
//
// Request: A5 addr seq sum, answer: 5A addr seq sum, where sum is the low byte of the sum of
// the three bytes before it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers/board/rs485.h"
#include "support/pty_pair.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

// The sum wraps at 256: a request to address 1 with seq 2 ends in A5 + 01 + 02 = A8, and with seq
// 5A the total is 0x100, sent as 00.
inline uint8_t frameSum(uint8_t a, uint8_t b, uint8_t c) { return static_cast<uint8_t>(a + b + c); }
inline Bytes requestFrame(uint8_t address, uint8_t seq) { return {0xA5, address, seq, frameSum(0xA5, address, seq)}; }
inline Bytes answerFrame(uint8_t address, uint8_t seq) { return {0x5A, address, seq, frameSum(0x5A, address, seq)}; }

struct PollRecord {
    Clock::time_point start;
    Clock::time_point end;
    zyl::ErrorE result;
};

class TestSlave : public zyl::driver::board::RS485SlaveBase {
public:
    TestSlave(zyl::driver::board::RS485& bus, uint8_t address, long periodMs, long answerTimeoutMs)
        : RS485SlaveBase(bus, zyl::time::Millis(periodMs)), m_address(address), m_timeoutMs(answerTimeoutMs) {}

    // The driver leaves the bus before its members go.
    ~TestSlave() override { detachAndWait(); }

    std::function<zyl::ErrorE()> preStep = [] { return zyl::ErrorE::Ok; };
    std::function<zyl::ErrorE()> configure = [] { return zyl::ErrorE::Ok; };
    // Runs at the start of every poll (on the worker); set the hooks before attaching.
    std::function<void()> onPoll;
    // While set, poll() returns Ok without bus traffic, event or record, so pollCount() stands
    // still. A poll already past the check still finishes.
    std::atomic<bool> paused{false};

    zyl::ErrorE configureHardwarePreStep() override {
        note("prestep");
        return preStep();
    }
    zyl::ErrorE configureHardware() override {
        note("configure");
        return configure();
    }
    void deinitHardware() override { note("deinit"); }
    void onDetached() override {
        // note() locks m_mutex itself and the mutex is not recursive, so this call has to come
        // before the lock below.
        note("detached");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_detachedOn = std::this_thread::get_id();
    }

    zyl::ErrorE poll() override {
        if (paused.load()) return zyl::ErrorE::Ok;
        note("poll");
        if (onPoll) onPoll();
        // Taken after onPoll, so the time a hook spends is not part of the record.
        PollRecord record{Clock::now(), {}, zyl::ErrorE::Ok};
        record.result = exchange();
        record.end = Clock::now();
        // Locked only now: holding the mutex during the exchange would block the test's readers
        // for up to the whole answer timeout.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_polls.push_back(record);
        return record.result;
    }

    std::vector<PollRecord> polls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_polls;
    }
    size_t pollCount() const { return polls().size(); }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Clock::time_point> eventTimes(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Clock::time_point> out;
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (m_events[i] == name) out.push_back(m_times[i]);
        }
        return out;
    }
    size_t eventCount(const std::string& name) const { return eventTimes(name).size(); }
    std::thread::id detachedOn() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_detachedOn;
    }
    // Appends to both lists under one lock, which keeps m_times[i] the time of m_events[i];
    // eventTimes() relies on that pairing.
    void note(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(name);
        m_times.push_back(Clock::now());
    }

private:
    zyl::ErrorE exchange() {
        uint8_t scratch[64];
        // Drops what an earlier exchange left behind, such as a late or short answer, so that the
        // four bytes read below start at a frame.
        while (available() > 0 && read(scratch, sizeof(scratch)) > 0) {
        }
        const Bytes request = requestFrame(m_address, m_seq);
        if (write(request.data(), request.size()) != request.size()) return zyl::ErrorE::WriteError;
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
        // Nothing is read until four bytes are there, so a two-byte answer ends in Timeout and its
        // bytes wait for the next exchange to drop them.
        while (available() < 4) {
            if (Clock::now() >= deadline) {
                // The number is used up by a timeout too, so a late answer to this request no
                // longer matches the next one.
                ++m_seq;
                return zyl::ErrorE::Timeout;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        uint8_t answer[4] = {};
        if (read(answer, 4) != 4) return zyl::ErrorE::ReadError;
        const uint8_t seq = m_seq++;
        // The sum is checked before the fields, which decides the error: FF 00 13 37 adds up to
        // 12, not 37, and gives CRCError, while a well-formed frame with another seq gives
        // ProtocolError.
        if (answer[3] != frameSum(answer[0], answer[1], answer[2])) return zyl::ErrorE::CRCError;
        if (answer[0] != 0x5A || answer[1] != m_address || answer[2] != seq) return zyl::ErrorE::ProtocolError;
        return zyl::ErrorE::Ok;
    }

    uint8_t m_address;
    long m_timeoutMs;
    uint8_t m_seq = 0;
    mutable std::mutex m_mutex;
    std::vector<PollRecord> m_polls;
    std::vector<std::string> m_events;
    std::vector<Clock::time_point> m_times;
    std::thread::id m_detachedOn;
};

// How the far-end device answers one address.
struct AnswerMode {
    // TestSlave reports Timeout for Silent and Short, CRCError for Garbage and BadChecksum, and
    // ProtocolError for WrongSeq.
    enum Kind { Answer, Silent, Garbage, BadChecksum, WrongSeq, Short } kind = Answer;
    // Counted from the moment the request was read; a delay beyond the slave's answer timeout
    // makes that poll time out.
    long delayMs = 0;
};

struct SeenRequest {
    Bytes bytes;
    Clock::time_point at;
};

// Reads requests from the far end of a pty pair and answers them in a thread of its own.
class FarDevice {
public:
    explicit FarDevice(PtyPair& pty) : m_pty(pty) {}
    ~FarDevice() { stop(); }

    // Counts for requests parsed from now on; answers already queued keep their form and delay. An
    // address without an entry gets a correct answer with no delay.
    void setMode(uint8_t address, AnswerMode mode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modes[address] = mode;
    }
    // Needs a stop() before it is called again, because assigning to a std::thread that is still
    // joinable terminates the process.
    void start() {
        m_stop = false;
        m_thread = std::thread([this] { run(); });
    }
    // The thread looks at m_stop once per round and waits at most 2 ms for input, so the join is
    // short. Answers not yet due are dropped, and a second call does nothing.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Every byte that arrived, in order.
    Bytes raw() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_raw;
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t requestCount(uint8_t address) const {
        size_t n = 0;
        for (const SeenRequest& r : requests()) n += r.bytes.size() == 4 && r.bytes[1] == address;
        return n;
    }

private:
    struct Pending {
        Clock::time_point due;
        Bytes bytes;
    };

    void run() {
        Bytes buffer;
        std::vector<Pending> pending;
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            // The whole queue is scanned, not just its head: with different delays, a later
            // request can be answered before an earlier one.
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due <= now) {
                    m_pty.farWrite(it->bytes);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            pollfd pfd{m_pty.farFd(), POLLIN, 0};
            // The 2 ms limit brings the loop back to the queue, so a due answer goes out even when
            // no further bytes arrive.
            if (::poll(&pfd, 1, 2) <= 0 || (pfd.revents & POLLIN) == 0) continue;
            uint8_t chunk[128];
            const ssize_t got = ::read(m_pty.farFd(), chunk, sizeof(chunk));
            if (got <= 0) continue;
            const Clock::time_point at = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_raw.insert(m_raw.end(), chunk, chunk + got);
            }
            buffer.insert(buffer.end(), chunk, chunk + got);
            while (buffer.size() >= 4) {
                // Skips one byte at a time until a start byte leads the buffer; an incomplete
                // request stays there for the next read.
                if (buffer[0] != 0xA5) {
                    buffer.erase(buffer.begin());
                    continue;
                }
                const Bytes request(buffer.begin(), buffer.begin() + 4);
                buffer.erase(buffer.begin(), buffer.begin() + 4);
                AnswerMode mode;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Recorded before the mode is applied, so requests that get no answer are
                    // counted too.
                    m_requests.push_back({request, at});
                    const auto found = m_modes.find(request[1]);
                    if (found != m_modes.end()) mode = found->second;
                }
                Bytes answer = answerFrame(request[1], request[2]);
                switch (mode.kind) {
                    case AnswerMode::Answer: break;
                    // Continues the enclosing while loop, so nothing is queued for this request.
                    case AnswerMode::Silent: continue;
                    case AnswerMode::Garbage: answer = {0xFF, 0x00, 0x13, 0x37}; break;
                    case AnswerMode::BadChecksum: answer[3] ^= 0xFF; break;
                    // The frame is built anew, so its sum is right and only the seq differs; it
                    // wraps, for example 250 + 7 becomes 1.
                    case AnswerMode::WrongSeq: answer = answerFrame(request[1], request[2] + 7); break;
                    case AnswerMode::Short: answer.resize(2); break;
                }
                pending.push_back({at + std::chrono::milliseconds(mode.delayMs), answer});
            }
        }
    }

    // Held by reference and used by the thread, so the pair must outlive this object or at least
    // its stop().
    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<uint8_t, AnswerMode> m_modes;
    Bytes m_raw;
    std::vector<SeenRequest> m_requests;
};

}  // namespace testsupport
