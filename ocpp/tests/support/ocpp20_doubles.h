#ifndef OCPP_TESTS_SUPPORT_OCPP20DOUBLES_H
#define OCPP_TESTS_SUPPORT_OCPP20DOUBLES_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp20/ichargepoint_config20.h"
#include "chargepoint/ocpp20/ichargepoint_events_handler20.h"

namespace ocpp20test {

/** @brief Stack settings held in a key map under the INI key names ("DatabasePath", "ConnectionUrl", ...);
 *         numbers and flags as text; may change while the stack runs */
class Config : public ocpp::config::IChargePointConfig20 {
public:
    /** @brief Short timeouts, retry after 200 ms, the repository's schemas, profile 0, CP001 */
    Config();
    // Adds the key or replaces its value; neither name nor value is checked, so a misspelt key is
    // stored and the getter goes on reading the old one.
    void set(const std::string& key, const std::string& value);
    // An unknown key gives an empty string, which cannot be told from a key set to empty text.
    std::string get(const std::string& key) const;

    std::string databasePath() const override { return get("DatabasePath"); }
    std::string jsonSchemasPath() const override { return get("JsonSchemasPath"); }
    std::string connexionUrl() const override { return get("ConnectionUrl"); }
    std::string chargePointIdentifier() const override { return get("ChargePointIdentifier"); }
    // The number is taken as milliseconds: "2000" gives a timeout of two seconds.
    std::chrono::milliseconds connectionTimeout() const override { return std::chrono::milliseconds(number("ConnectionTimeout")); }
    std::chrono::milliseconds retryInterval() const override { return std::chrono::milliseconds(number("RetryInterval")); }
    std::chrono::milliseconds callRequestTimeout() const override { return std::chrono::milliseconds(number("CallRequestTimeout")); }
    // Counted in seconds, unlike the timeouts above. The constructor sets no value for it, so it
    // is 0 until a test sets one.
    std::chrono::seconds webSocketPingInterval() const override { return std::chrono::seconds(number("WebSocketPingInterval")); }
    std::string tlsv12CipherList() const override { return get("Tlsv12CipherList"); }
    std::string tlsv13CipherList() const override { return get("Tlsv13CipherList"); }
    std::string tlsServerCertificateCa() const override { return get("TlsServerCertificateCa"); }
    std::string tlsClientCertificate() const override { return get("TlsClientCertificate"); }
    std::string tlsClientCertificatePrivateKey() const override { return get("TlsClientCertificatePrivateKey"); }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override {
        return get("TlsClientCertificatePrivateKeyPassphrase");
    }
    // This and the other TLS switches are false by default, since the constructor leaves their
    // keys out.
    bool tlsAllowSelfSignedCertificates() const override { return flag("TlsAllowSelfSignedCertificates"); }
    bool tlsAllowExpiredCertificates() const override { return flag("TlsAllowExpiredCertificates"); }
    bool tlsAcceptNonTrustedCertificates() const override { return flag("TlsAcceptNonTrustedCertificates"); }
    bool tlsSkipServerNameCheck() const override { return flag("TlsSkipServerNameCheck"); }
    std::string chargePointModel() const override { return get("ChargePointModel"); }
    std::string chargePointSerialNumber() const override { return get("ChargePointSerialNumber"); }
    std::string chargePointVendor() const override { return get("ChargePointVendor"); }
    std::string firmwareVersion() const override { return get("FirmwareVersion"); }
    std::string iccid() const override { return get("Iccid"); }
    std::string imsi() const override { return get("Imsi"); }
    unsigned int logMaxEntriesCount() const override { return number("LogMaxEntriesCount"); }
    unsigned int securityProfile() const override { return number("SecurityProfile"); }
    std::string basicAuthPassword() const override { return get("BasicAuthPassword"); }

private:
    unsigned int number(const std::string& key) const;
    // Only the exact text "true" counts: "1", "True" and a missing key all give false.
    bool flag(const std::string& key) const { return get(key) == "true"; }

    // Mutable so that the const getters can lock it. It is not recursive, so number() and flag()
    // leave the locking to get().
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

/**
 * @brief Records every call as one text line: "connectionFailed", "connectionStateChanged 1",
 *        "on<Action> <request as JSON>"
 *
 * An action answers through the function set for it with answer(); without one it refuses with
 * the error code "NotSupported" and the description "recorded".
 */
class EventsHandler : public ocpp::chargepoint::ocpp20::IChargePointEventsHandler20 {
public:
    // Takes the request, then the response, error code and error message to fill in. Its result
    // becomes the return value of the callback.
    template <typename Request, typename Response>
    using Answer = std::function<bool(const Request&, Response&, std::string&, std::string&)>;

    EventsHandler();
    ~EventsHandler() override;

    /** @brief Answer of the action; set before the stack runs */
    template <typename Request, typename Response>
    void answer(const std::string& action, Answer<Request, Response> function) {
        // A second answer for the same action replaces the first. The lock protects the map, but a
        // call already running keeps the function it had picked up.
        std::lock_guard<std::mutex> lock(m_mutex);
        // shared_ptr<void> lets functions of different signatures share one map and still destroys
        // each with its real type.
        m_answers[action] = std::make_shared<Answer<Request, Response>>(std::move(function));
    }

    // Returns a snapshot in the order of recording; later calls do not appear in it.
    std::vector<std::string> calls() const;
    /** @brief Waits until a recorded call begins with the prefix */
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    /** @brief Recorded calls beginning with the prefix */
    size_t count(const std::string& prefix) const;

    void connectionFailed() override;
    void connectionStateChanged(bool connected) override;

// Declares an override for the actions that OCPP20_WHEN lets through for INCOMING. The action list
// drives both this and the definitions, so signatures must be changed in both macros together.
#define OCPP20TEST_HANDLER_DECLARE(CONSTANT, Name, INCOMING, OUTGOING)                                \
    OCPP20_WHEN(INCOMING, bool on##Name(const ocpp::messages::ocpp20::Name##Req& request,            \
                                        ocpp::messages::ocpp20::Name##Conf& response, std::string& error_code, \
                                        std::string& error_message) override;)
    OCPP20_ACTIONS(OCPP20TEST_HANDLER_DECLARE)
#undef OCPP20TEST_HANDLER_DECLARE

private:
    void record(const std::string& call);
    // The body can stay in the source file because the generated callbacks that use it are defined
    // there too.
    template <typename Request, typename Response>
    bool handle(const std::string& action, const Request& request, Response& response, std::string& error_code,
                std::string& error_message);

    // Only declared here, which keeps the message converter headers out of the tests that include
    // this one.
    struct Converters;
    std::unique_ptr<Converters> m_converters;
    mutable std::mutex m_mutex;
    // Tied to m_mutex and signalled by record(), after a line has been added.
    mutable std::condition_variable m_cond;
    std::vector<std::string> m_calls;
    // Keyed by the action text that handle() receives; the real type of a value is Answer<Request,
    // Response> for that action.
    std::map<std::string, std::shared_ptr<void>> m_answers;
};

}  // namespace ocpp20test

#endif  // OCPP_TESTS_SUPPORT_OCPP20DOUBLES_H
