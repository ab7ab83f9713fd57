#pragma once

// Test helper: certificates made with the openssl tool in a scratch folder. Each CA "<name>"
// gives <name>.key and <name>.crt; each leaf "<name>" gives <name>.key and <name>.crt.

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace testsupport {

class TestPki {
public:
    TestPki() = default;
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // False once any openssl run failed.
    bool ok() const { return m_ok; }
    std::string path(const std::string& file) const { return (m_dir / file).string(); }
    const testdir::ScratchDir& dir() const { return m_dir; }

    // A self-signed CA (P-256).
    TestPki& ca(const std::string& name);
    // A server certificate for the subjectAltName list `sans` ("DNS:a,IP:127.0.0.1"), signed by
    // `issuer`, or self-signed when `issuer` is empty.
    TestPki& server(const std::string& name, const std::string& sans, const std::string& issuer,
                    const std::string& cn = "localhost");
    // A client certificate with subject CN `cn`, signed by `issuer`; `expired` makes it end before it starts.
    TestPki& client(const std::string& name, const std::string& cn, const std::string& issuer, bool expired = false);

    // Runs a program from an argv vector (no shell), output discarded; true on exit status 0.
    static bool run(const std::vector<std::string>& argv);

private:
    void key(const std::string& name);
    void sign(const std::string& name, const std::string& subject, const std::string& issuer, const std::string& ext,
              const std::string& days);

    testdir::ScratchDir m_dir;
    bool m_ok = true;
};

}  // namespace testsupport
