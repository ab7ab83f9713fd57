#pragma once

// An OCPP central system (1.6 or 2.0.1) in the test's own process, on the stack's websocket
// server on 127.0.0.1: it records every CALL of the station and answers each as the test decides
// (at once, after a short or a long delay within the station's call timeout or one beyond it,
// once the station sent it again, twice, never, on a link it then closes, with an error, or with
// the card refused), and sends the test's CALLs. A 1.6 StartTransaction's answer hands out a new
// transaction id each time.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websockets/lib_websocket_server.h"

namespace cstest {

using ocpp::websockets::IWebsocketServer;
using ocpp::websockets::LibWebsocketServer;

// How a CALL of the station is answered. Refused: 2.0.1 a TransactionEvent's idToken Invalid;
// 1.6 an Authorize's or a StartTransaction's idTagInfo Invalid (Blocked: Blocked). Slow: later than
// Late, still within the call timeout. Resent: once the station sent the same CALL again (after
// that one's answer when it goes at once), or `resentBy` after it when no resend came. Twice: at
// once, then once more with the same message id. Dropped: not answered: the link is closed while
// the call waits, the answer lost with it (the station connects again). Stalled: `stalledBy` after
// it, past the station's giving up on it.
enum class AnswerE { Now, Late, TooLate, Never, Error, Refused, Blocked, Slow, Resent, Twice, Dropped, Stalled };

// An answer the central system gave (a 1.6 start's each with an id of its own).
struct Answer {
    std::string payload;   // the CALLRESULT's payload ("" for a CALLERROR)
    bool sent = false;     // it went out on the link the CALL came on
    size_t sentOrder = 0;  // when sent: 1 for the first answer that went out, 2 for the next...
    std::chrono::system_clock::time_point sentAt{};  // when sent
    // It surely reached the station: it went out before a CALL of the test that the station
    // answered on the same link (frames are written and read in order)
    bool delivered = false;
};

struct Received {
    std::string action;
    std::string payload;  // JSON text
    AnswerE how = AnswerE::Now;
    std::vector<Answer> answers;  // none: never answered
    size_t link = 0;              // the link it came on: 1 for the first, 2 for the next...
    std::chrono::system_clock::time_point at{};  // when it came (the wall clock the station stamps with)
};

class CsDouble : public IWebsocketServer::IListener, public IWebsocketServer::IClient::IListener {
public:
    using Chooser = std::function<AnswerE(const std::string& action, const rapidjson::Value& payload)>;

    ~CsDouble() override { stop(); }

    // `subprotocol`: "ocpp2.0.1" or "ocpp1.6"; a Late answer comes `lateBy` after its CALL, a
    // TooLate one `tooLateBy` after, a Slow one `slowBy` after, a Resent one `resentBy` after at
    // the latest, a Stalled one `stalledBy` after.
    bool start(int port, std::chrono::milliseconds lateBy, const std::string& subprotocol = "ocpp2.0.1",
               std::chrono::milliseconds tooLateBy = std::chrono::milliseconds(0),
               std::chrono::milliseconds slowBy = std::chrono::milliseconds(0),
               std::chrono::milliseconds resentBy = std::chrono::seconds(5),
               std::chrono::milliseconds stalledBy = std::chrono::milliseconds(0)) {
        m_lateBy = lateBy;
        m_stalledBy = stalledBy;
        m_tooLateBy = tooLateBy;
        m_slowBy = slowBy;
        m_resentBy = resentBy;
        m_v16 = subprotocol == "ocpp1.6";
        m_server.registerListener(*this);
        m_end = false;
        m_sender = std::thread([this] { sendLate(); });
        return m_server.start("ws://127.0.0.1:" + std::to_string(port) + "/ocpp/", subprotocol,
                              IWebsocketServer::Credentials{}, std::chrono::milliseconds(0));
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_end && !m_sender.joinable()) return;
            m_end = true;
        }
        m_changed.notify_all();
        if (m_sender.joinable()) m_sender.join();
        m_server.stop();
        std::lock_guard<std::mutex> lock(m_lock);
        m_client.reset();
    }
    // Decides each later CALL's answer; none: every CALL at once.
    void choose(Chooser chooser) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_chooser = std::move(chooser);
    }
    // Cuts the station's link and refuses it until refuse(false).
    void refuse(bool on) {
        std::shared_ptr<IWebsocketServer::IClient> client;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_refusing = on;
            if (on) client = std::move(m_client);
            m_late.clear();
        }
        if (client) client->disconnect(false);
        m_changed.notify_all();
    }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    bool connected() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_client != nullptr;
    }
    // The station's current (or last) link: 1 for the first, 2 for the next...
    size_t link() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_links;
    }
    // Waits (real time) until the station is connected.
    bool waitConnected(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_client != nullptr; });
    }
    // Waits (real time) until no answer is held any more: each went out or was lost with its link.
    bool waitHeldSent(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_late.empty(); });
    }
    // Waits (real time) until `done` holds over what was received.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_received); });
    }
    // A CALL of the central system; the station's answer as JSON text ("" without one).
    // None when the link is down, about to close for a Dropped answer (the CALL does not go out),
    // or closed by the station meanwhile.
    std::string call(const std::string& action, const std::string& payload, std::chrono::milliseconds timeout) {
        std::string id;
        size_t link = 0;
        size_t sentBefore = 0;
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_client || m_drop == m_links) return std::string();
        id = "cs-" + std::to_string(++m_calls);
        link = m_links;
        sentBefore = m_sentAnswers;
        const std::string frame = "[2,\"" + id + "\",\"" + action + "\"," + payload + "]";
        m_client->send(frame.data(), frame.size());
        std::string answer;
        bool answered = false;
        // A Dropped answer's link closes once the CALL is answered: its answer is not lost with it
        ++m_calling;
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& result : m_results) {
                if (result.first == id) {
                    answer = result.second;
                    answered = true;
                    return true;
                }
            }
            return !m_client || m_links != link;
        });
        --m_calling;
        m_changed.notify_all();
        // The answers that went out on the link before the CALL surely reached the station
        for (auto it = m_received.rbegin(); answered && it != m_received.rend() && it->link >= link; ++it) {
            if (it->link != link) continue;
            for (Answer& given : it->answers) given.delivered = given.delivered || (given.sent && given.sentOrder <= sentBefore);
        }
        return answer;
    }

    // Listener of the server
    bool wsServerAcceptAddress(const std::string&) override { return true; }
    bool wsServerCheckCredentials(const std::string&, const std::string&, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_lock);
        return !m_refusing;
    }
    void wsServerClientConnected(const std::string&, std::shared_ptr<IWebsocketServer::IClient> client) override {
        client->registerListener(*this);
        std::lock_guard<std::mutex> lock(m_lock);
        m_client = std::move(client);
        ++m_links;
        m_late.clear();  // a new link: the answers meant for the old one are lost with it
        m_changed.notify_all();
    }
    void wsServerClientRejected(const std::string&) override {}
    void wsServerError() override {}
    // Listener of the station's connection
    void wsRemoteDisconnected() override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_client.reset();
        m_late.clear();
        m_changed.notify_all();
    }
    void wsRemoteError() override {}
    void wsRemoteDataReceived(const void* data, size_t size) override {
        const auto came = std::chrono::system_clock::now();
        rapidjson::Document frame;
        frame.Parse(static_cast<const char*>(data), size);
        if (frame.HasParseError() || !frame.IsArray() || frame.Size() < 3 || !frame[0].IsInt() || !frame[1].IsString()) return;
        const std::string id = frame[1].GetString();
        std::lock_guard<std::mutex> lock(m_lock);
        if (frame[0].GetInt() != 2) {
            // The station's answer to a CALL of the test
            m_results.emplace_back(id, frame[0].GetInt() == 3 ? text(frame[2]) : std::string("error"));
            m_changed.notify_all();
            return;
        }
        if (frame.Size() < 4 || !frame[2].IsString()) return;
        const std::string action = frame[2].GetString();
        const AnswerE how = m_chooser ? m_chooser(action, frame[3]) : AnswerE::Now;
        m_received.push_back(Received{action, text(frame[3]), how, {}, m_links, came});
        const size_t call = m_received.size() - 1;
        Received& got = m_received.back();
        m_changed.notify_all();
        // An answer held for this CALL's resend goes out next, after this one's when it goes at once
        const auto now = std::chrono::steady_clock::now();
        for (Late& late : m_late) {
            const Received& held = m_received[late.call];
            if (late.resend && held.action == got.action && held.payload == got.payload) {
                late.resend = false;
                late.at = now;
            }
        }
        if (how == AnswerE::Never) return;
        const auto answer = [&](size_t i) {
            if (how == AnswerE::Error) return "[4,\"" + id + "\",\"InternalError\",\"busy\",{}]";
            got.answers[i].payload = m_v16 ? result16(action, how) : result(action, how == AnswerE::Refused);
            return "[3,\"" + id + "\"," + got.answers[i].payload + "]";
        };
        got.answers.resize(how == AnswerE::Twice ? 2 : 1);
        if (how == AnswerE::Dropped) {
            answer(0);
            m_drop = m_links;
            return;
        }
        if (how == AnswerE::Late || how == AnswerE::TooLate || how == AnswerE::Slow || how == AnswerE::Resent ||
            how == AnswerE::Stalled) {
            const std::chrono::milliseconds by = how == AnswerE::Late      ? m_lateBy
                                                 : how == AnswerE::Slow    ? m_slowBy
                                                 : how == AnswerE::Resent  ? m_resentBy
                                                 : how == AnswerE::Stalled ? m_stalledBy
                                                                           : m_tooLateBy;
            m_late.push_back(Late{now + by, answer(0), call, 0, how == AnswerE::Resent});
            return;
        }
        for (size_t i = 0; i < got.answers.size(); ++i) {
            const std::string frameOut = answer(i);
            if (!m_client) break;
            m_client->send(frameOut.data(), frameOut.size());
            got.answers[i].sent = true;
            got.answers[i].sentOrder = ++m_sentAnswers;
            got.answers[i].sentAt = std::chrono::system_clock::now();
        }
    }

private:
    static std::string text(const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    static std::string result(const std::string& action, bool refused) {
        if (action == "BootNotification") return R"({"currentTime":"2030-01-01T00:00:00Z","interval":3600,"status":"Accepted"})";
        if (action == "Heartbeat") return R"({"currentTime":"2030-01-01T00:00:00Z"})";
        if (action == "Authorize") return R"({"idTokenInfo":{"status":"Accepted"}})";
        if (action == "TransactionEvent" && refused) return R"({"idTokenInfo":{"status":"Invalid"}})";
        return "{}";
    }
    std::string result16(const std::string& action, AnswerE how) {
        const char* status = how == AnswerE::Refused ? "Invalid" : how == AnswerE::Blocked ? "Blocked" : "Accepted";
        if (action == "BootNotification") return R"({"currentTime":"2030-01-01T00:00:00Z","interval":3600,"status":"Accepted"})";
        if (action == "Heartbeat") return R"({"currentTime":"2030-01-01T00:00:00Z"})";
        if (action == "Authorize") return std::string(R"({"idTagInfo":{"status":")") + status + "\"}}";
        if (action == "StartTransaction") {
            return R"({"transactionId":)" + std::to_string(++m_transactionIds) + R"(,"idTagInfo":{"status":")" + status + "\"}}";
        }
        if (action == "StopTransaction") return R"({"idTagInfo":{"status":"Accepted"}})";
        if (action == "DataTransfer") return R"({"status":"Rejected"})";
        return "{}";
    }
    void sendLate() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_end) {
            if (m_drop != 0 && m_calling == 0) {
                // A Dropped answer's link is closed, what it was still to carry lost with it
                std::shared_ptr<IWebsocketServer::IClient> client;
                if (m_drop == m_links) client = std::move(m_client);
                m_drop = 0;
                m_late.clear();
                if (client) {
                    lock.unlock();
                    client->disconnect(false);
                    lock.lock();
                }
                m_changed.notify_all();
                continue;
            }
            const auto at = std::chrono::steady_clock::now();
            for (auto it = m_late.begin(); it != m_late.end();) {
                if (it->at > at) {
                    ++it;
                    continue;
                }
                if (m_client) {
                    m_client->send(it->frame.data(), it->frame.size());
                    Answer& given = m_received[it->call].answers[it->answer];
                    given.sent = true;
                    given.sentOrder = ++m_sentAnswers;
                    given.sentAt = std::chrono::system_clock::now();
                }
                it = m_late.erase(it);
                m_changed.notify_all();
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    LibWebsocketServer m_server;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<IWebsocketServer::IClient> m_client;
    Chooser m_chooser;
    std::vector<Received> m_received;
    std::vector<std::pair<std::string, std::string>> m_results;
    struct Late {
        std::chrono::steady_clock::time_point at;
        std::string frame;
        size_t call;    // in m_received
        size_t answer;  // in its answers
        bool resend;    // held until the CALL came again (or until `at`)
    };
    std::vector<Late> m_late;
    std::chrono::milliseconds m_lateBy{0};
    std::chrono::milliseconds m_tooLateBy{0};
    std::chrono::milliseconds m_slowBy{0};
    std::chrono::milliseconds m_resentBy{0};
    std::chrono::milliseconds m_stalledBy{0};
    size_t m_links = 0;  // the station's links so far
    size_t m_drop = 0;   // the link to close (0: none)
    int m_calling = 0;   // CALLs of the test waiting for the station's answer
    bool m_v16 = false;
    int m_transactionIds = 0;  // the last 1.6 transaction id handed out
    unsigned int m_calls = 0;
    size_t m_sentAnswers = 0;
    bool m_end = true;
    bool m_refusing = false;
    std::thread m_sender;
};

}  // namespace cstest
