#pragma once

// Test helper: redirects a file descriptor (1 or 2) into a temporary file while it lives.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testfd {

class FdCapture {
public:
    explicit FdCapture(int fd) : m_fd(fd) {
        std::fflush(nullptr);
        char name[] = "/tmp/kesl_fdcap_XXXXXX";
        m_file = ::mkstemp(name);
        m_path = name;
        m_saved = ::dup(m_fd);
        ::dup2(m_file, m_fd);
    }
    ~FdCapture() {
        restore();
        ::close(m_file);
        ::unlink(m_path.c_str());
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Restores the descriptor and returns everything written meanwhile.
    std::string finish() {
        restore();
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Everything written so far, while the capture goes on.
    std::string sofar() const {
        std::fflush(nullptr);
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void restore() {
        if (m_saved < 0) return;
        std::fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

    int m_fd;
    int m_file = -1;
    int m_saved = -1;
    std::string m_path;
};

}  // namespace testfd
