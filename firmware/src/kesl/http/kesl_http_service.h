#pragma once

#include <cstdint>
#include <string>

#include "zyl/runnable.h"
#include "zyl/unique_ptr.h"

namespace kesl {
class DeviceManager;
}

namespace kesl::http {

// The local HTTP API: one plain-HTTP server on the "services"."http" address and port, its
// accept loop on the "HTTP" thread and a pool of request threads running the handlers.
class KESLHTTPService : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, KESLHTTPService*),
                                             KESLHTTPService*> {
public:
    class KESLHTTPServiceImpl;

    static constexpr uint16_t kDefaultPort = 25430;

    // The process-wide service, constructed on first call (after the configuration is loaded).
    static KESLHTTPService& instance();

    // Reads "services"."http" now; tests build their own services beside the process-wide one.
    KESLHTTPService();
    ~KESLHTTPService() override;
    KESLHTTPService(const KESLHTTPService&) = delete;
    KESLHTTPService& operator=(const KESLHTTPService&) = delete;

    // Binds the listening socket on the calling thread, then runs the accept loop on "HTTP".
    // False (with the error line) when the bind fails; the service then does not run.
    bool start(kesl::DeviceManager& deviceManager);
    void stop();
    bool running() const { return RunnableBase::running(); }

    // The device manager given to the latest start(); asserts that there is one.
    static kesl::DeviceManager& deviceManager();

    // The address and port the server listens on (the bound port when "port" is 0).
    std::string listenAddress() const;
    uint16_t listenPort() const;

    static void worker(const zyl::RunnableBase::Params* params, KESLHTTPService* service);

private:
    zyl::UniquePtr<KESLHTTPServiceImpl> m_impl;
};

}  // namespace kesl::http
