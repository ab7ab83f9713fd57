/*
 * Makes keys, requests and certificates by running the openssl tool as child processes in the
 * scratch folder. A builder first makes the key, then either self-signs or leaves the rest to
 * sign(), and returns the object so that calls chain. All steps share m_ok: after the first failed
 * run no further openssl run starts, so one check at the end of a chain is enough. An issuer must
 * be made before its leaves, since signing reads its .crt and .key from the folder.
 */
#include "support/test_pki.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool TestPki::run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    // execvp takes writable char pointers, so they point into a local copy that must not change
    // afterwards.
    for (std::string& arg : copy) args.push_back(&arg[0]);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The argument array is built before the fork: allocating in the child could hang if another
    // thread held the heap lock at that moment.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt waitpid with -1; the exit status counts only once the child has been
    // collected.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A program that could not be started exits with 127 and so counts as failed, as does one
    // killed by a signal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TestPki::key(const std::string& name) {
    m_ok = m_ok && run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        path(name + ".key")});
}

TestPki& TestPki::ca(const std::string& name) {
    key(name);
    m_ok = m_ok && run({"openssl", "req", "-x509", "-new", "-key", path(name + ".key"), "-out", path(name + ".crt"),
                        "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return *this;
}

void TestPki::sign(const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& ext, const std::string& days) {
    // The request carries only key and subject, so the extensions reach the certificate through
    // this file.
    testdir::writeFile(m_dir / (name + ".ext"), ext);
    m_ok = m_ok && run({"openssl", "req", "-new", "-key", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                        subject});
    m_ok = m_ok && run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".crt"), "-CAkey",
                        path(issuer + ".key"), "-CAcreateserial", "-days", days, "-out", path(name + ".crt"),
                        "-extfile", path(name + ".ext")});
}

TestPki& TestPki::server(const std::string& name, const std::string& sans, const std::string& issuer,
                         const std::string& cn) {
    key(name);
    if (issuer.empty()) {
        m_ok = m_ok && run({"openssl", "req", "-x509", "-new", "-key", path(name + ".key"), "-out",
                            path(name + ".crt"), "-days", "2", "-subj", "/CN=" + cn, "-addext",
                            "subjectAltName=" + sans});
        return *this;
    }
    sign(name, "/CN=" + cn, issuer,
         "subjectAltName=" + sans + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", "2");
    return *this;
}

TestPki& TestPki::client(const std::string& name, const std::string& cn, const std::string& issuer, bool expired) {
    key(name);
    // No key usage restriction: a station's certificate taken for a server fails on its name alone.
    sign(name, "/CN=" + cn, issuer, "basicConstraints=CA:FALSE\n", expired ? "-1" : "2");
    return *this;
}

}  // namespace testsupport
