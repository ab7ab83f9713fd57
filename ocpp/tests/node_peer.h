// Test helper: a node script from ocpp/tests/peers (or a test driver program) run as a child
// process. The script prints
// "LISTENING <port>" (a server) or "READY" (a client) and then one JSON event per line; the test
// writes JSON commands to its stdin. The child gets SIGTERM when the test process ends.
#ifndef OCPP_TESTS_NODE_PEER_H
#define OCPP_TESTS_NODE_PEER_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peertest {

/** Generous bound for anything a peer or the client does */
constexpr std::chrono::seconds EVENT_TIMEOUT(20);

class NodePeer
{
  public:
    using Event     = std::shared_ptr<rapidjson::Document>;
    using Predicate = std::function<bool(const rapidjson::Document&)>;

    NodePeer() = default;
    ~NodePeer() { stop(SIGTERM); }

    NodePeer(const NodePeer&)            = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    /** Starts node with a script of ocpp/tests/peers; waits for its LISTENING or READY line */
    bool start(const std::string& script, const std::vector<std::string>& args = {},
               const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv_text = {"node", std::string(KESL_SOURCE_DIR) + "/ocpp/tests/peers/" + script};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        return launch(argv_text, env);
    }

    /** Starts another program speaking the same line protocol (a test driver) */
    bool startProgram(const std::string& program, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv_text = {program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        return launch(argv_text, env);
    }

    /** Output lines that are not events (log lines), in order */
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    /** Waits until an output line that is not an event contains the text */
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = EVENT_TIMEOUT)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t                       checked = 0;
        return m_cond.wait_for(lock, timeout, [&] {
            for (; checked < m_lines.size(); checked++)
            {
                if (m_lines[checked].find(text) != std::string::npos)
                {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    bool launch(const std::vector<std::string>& argv_text, const std::vector<std::string>& env)
    {
        int in_pipe[2];
        int out_pipe[2];
        if ((::pipe2(in_pipe, O_CLOEXEC) != 0) || (::pipe2(out_pipe, O_CLOEXEC) != 0))
        {
            return false;
        }
        // A peer that ended must not end the test through a write on its pipe
        ::signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> argv_text_copy = argv_text;
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; e++)
        {
            env_text.emplace_back(*e);
        }
        env_text.push_back(std::string("NODE_PATH=") + KESL_SOURCE_DIR + "/tools/node_modules");
        env_text.insert(env_text.end(), env.begin(), env.end());

        std::vector<char*> argv;
        for (auto& a : argv_text_copy)
        {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text)
        {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);

        // fork and exec, so that the child asks to be ended when the test process ends
        const pid_t parent = ::getpid();
        m_pid              = ::fork();
        if (m_pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
            {
                ::_exit(127);
            }
            ::dup2(in_pipe[0], STDIN_FILENO);
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        if (m_pid < 0)
        {
            ::close(in_pipe[1]);
            ::close(out_pipe[0]);
            m_pid = -1;
            return false;
        }
        m_stdin  = in_pipe[1];
        m_stdout = out_pipe[0];
        m_reader = std::thread(&NodePeer::readLines, this);

        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, EVENT_TIMEOUT, [this] { return m_ready || m_eof; });
        return m_ready;
    }

  public:

    /** Sends the signal, waits for the process and its output */
    void stop(int signal = SIGTERM)
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, signal);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_stdin >= 0)
        {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_reader.joinable())
        {
            m_reader.join();
        }
        if (m_stdout >= 0)
        {
            ::close(m_stdout);
            m_stdout = -1;
        }
    }

    int port() const { return m_port; }

    /** Writes one command line */
    void command(const std::string& json)
    {
        const std::string line = json + "\n";
        ASSERT_EQ(::write(m_stdin, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    /** Takes the first event not yet taken whose "ev" is name and that satisfies the predicate */
    Event waitFor(const std::string& name, Predicate predicate = nullptr,
                  std::chrono::milliseconds timeout = EVENT_TIMEOUT)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Event                        found;
        m_cond.wait_for(lock, timeout, [&] {
            for (auto it = m_events.begin(); it != m_events.end(); ++it)
            {
                const rapidjson::Document& doc = **it;
                if (doc.HasMember("ev") && (name == doc["ev"].GetString()) && (!predicate || predicate(doc)))
                {
                    found = *it;
                    m_events.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    /** Number of events named name seen so far (taken or not) */
    int count(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int                         n = 0;
        for (const auto& e : m_all)
        {
            if (e == name)
            {
                n++;
            }
        }
        return n;
    }

  private:
    pid_t                   m_pid    = -1;
    int                     m_stdin  = -1;
    int                     m_stdout = -1;
    std::thread             m_reader;
    std::mutex              m_mutex;
    std::condition_variable m_cond;
    std::deque<Event>       m_events;
    std::vector<std::string> m_all;
    std::vector<std::string> m_lines;
    int                     m_port  = 0;
    bool                    m_ready = false;
    bool                    m_eof   = false;

    void readLines()
    {
        std::string pending;
        char        buffer[4096];
        while (true)
        {
            const ssize_t n = ::read(m_stdout, buffer, sizeof(buffer));
            if (n <= 0)
            {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos)
            {
                handleLine(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eof = true;
        m_cond.notify_all();
    }

    void handleLine(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (line.rfind("LISTENING ", 0) == 0)
        {
            m_port  = std::stoi(line.substr(10));
            m_ready = true;
        }
        else if (line == "READY")
        {
            m_ready = true;
        }
        else
        {
            auto doc = std::make_shared<rapidjson::Document>();
            doc->Parse(line.c_str());
            if (!doc->HasParseError() && doc->IsObject() && doc->HasMember("ev") && (*doc)["ev"].IsString())
            {
                m_all.emplace_back((*doc)["ev"].GetString());
                m_events.push_back(doc);
            }
            else
            {
                m_lines.push_back(line);
            }
        }
        m_cond.notify_all();
    }
};

/** Text of a string member, empty when absent or not a string */
inline std::string text(const rapidjson::Value& doc, const char* member)
{
    if (doc.IsObject() && doc.HasMember(member) && doc[member].IsString())
    {
        return std::string(doc[member].GetString(), doc[member].GetStringLength());
    }
    return "";
}

/** Waits until the condition holds, checking every 10 ms */
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = EVENT_TIMEOUT)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace peertest

#endif // OCPP_TESTS_NODE_PEER_H
