#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp20/ichargepoint_config20.h"
#include "kesl/ocpp/locked_ini_document.h"
#include "kesl/ocpp/ocpp_config.h"
#include "kesl/ocpp/stack_config_base.h"

namespace kesl {

// The document an Ocpp201Config owns; a base, so it is built before the settings over it.
struct Ocpp201Document {
    explicit Ocpp201Document(::ocpp::helpers::IniFile document, std::filesystem::path keptValuesPath = {})
        : m_document(std::move(document), std::move(keptValuesPath)) {}
    LockedIniDocument m_document;
};

// The OCPP 2.0.1 stack's settings over the document the INI builder makes of the "ocpp"
// object. Every getter looks its key up afresh; the variables the central system sets are kept
// beside the stack's database.
class Ocpp201Config : private Ocpp201Document, public StackConfigBase<::ocpp::config::IChargePointConfig20> {
public:
    explicit Ocpp201Config(const nlohmann::json& ocpp);
    explicit Ocpp201Config(::ocpp::helpers::IniFile document, std::filesystem::path keptValuesPath = {});

    // The builder writes the ping interval with the OCPP keys.
    std::chrono::seconds webSocketPingInterval() const override {
        return std::chrono::seconds(readUnsigned(m_document.get(OCPP_PARAMS, "WebSocketPingInterval")));
    }
    unsigned int securityProfile() const override { return number("SecurityProfile"); }
    std::string basicAuthPassword() const override { return text("BasicAuthPassword"); }

    unsigned int meterValueSampleIntervalSec() const { return readUnsigned(m_document.get(OCPP_PARAMS, "MeterValueSampleInterval")); }
    unsigned int clockAlignedDataIntervalSec() const { return readUnsigned(m_document.get(OCPP_PARAMS, "ClockAlignedDataInterval")); }
    // A TransactionEvent goes out at most this many times + 1, this many seconds after a send that failed
    unsigned int transactionMessageAttempts() const { return readUnsigned(m_document.get(OCPP_PARAMS, "TransactionMessageAttempts")); }
    unsigned int transactionMessageRetryIntervalSec() const {
        return readUnsigned(m_document.get(OCPP_PARAMS, "TransactionMessageRetryInterval"));
    }
    // OCPPCommCtrlr.MessageAttempts / MessageAttemptInterval of TransactionEvent set by the
    // central system, kept across restarts; false when it could not be set.
    bool setTransactionMessageAttempts(unsigned int attempts);
    bool setTransactionMessageRetryIntervalSec(unsigned int seconds);

    // TxCtrlr.EVConnectionTimeOut: how long an authorisation waits for the cable (30 s unset).
    std::chrono::seconds evConnectionTimeOut() const;
    // Kept across restarts; false when it could not be set.
    bool setEvConnectionTimeOut(std::chrono::seconds timeout);

    using Built = std::pair<::ocpp::helpers::IniFile, std::filesystem::path>;
    explicit Ocpp201Config(Built built);

    // Why no connection may be tried with these settings (a profile that needs a password
    // without one, a TLS profile over ws://); empty when it may.
    std::string connectionProblem() const;
};

}  // namespace kesl
