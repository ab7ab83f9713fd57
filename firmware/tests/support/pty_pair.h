#pragma once

// Test helper: a socat pseudo-terminal pair standing in for one serial line. The near end is
// given to the code under test; the test drives the far end.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Starts socat and waits until both links exist; the far end is opened too. socat ends
    // with the thread that started it, so start from one that outlives the pair.
    bool start();
    // Ends socat (by its pid) and closes the far end; both links disappear.
    void stop();
    bool restart() {
        stop();
        return start();
    }
    bool running() const { return m_pid > 0; }

    const std::filesystem::path& nearPath() const { return m_near; }
    const std::filesystem::path& farPath() const { return m_far; }

    bool farWrite(const Bytes& bytes);
    // Reads until `count` bytes have arrived or `timeoutMs` has passed.
    Bytes farRead(size_t count, long timeoutMs);
    // Everything that arrives within `ms`.
    Bytes farReadFor(long ms);
    int farFd() const { return m_farFd; }

private:
    bool openFar();
    void closeFar();

    std::filesystem::path m_dir;
    std::filesystem::path m_near;
    std::filesystem::path m_far;
    pid_t m_pid = -1;
    int m_farFd = -1;
};

}  // namespace testsupport
