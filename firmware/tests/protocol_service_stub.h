/*
 * Answers protocol service calls with fixed success values and keeps no state, so no call changes
 * what a later one returns.
 */
#pragma once

// Test helper: an OCPP 1.6 protocol service that does nothing; tests override what they use.

#include <nlohmann/json.hpp>

#include "kesl/protocol/protocol_service.h"

namespace prototest {

class ProtocolServiceStub : public kesl::protocol::IProtocolService {
public:
    bool start() override { return true; }
    void stop() override {}
    // True even before start() and after stop(); a test that depends on the lifecycle must
    // override these together with connectionStatus().
    bool running() const override { return true; }
    zyl::ErrorE configLoad() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    kesl::protocol::ProtocolTypeE type() const override { return kesl::protocol::ProtocolTypeE::ocpp16; }
    const char* name() const override { return "ocpp16"; }
    kesl::protocol::ProtocolConnectionStatusE connectionStatus() const override {
        return kesl::protocol::ProtocolConnectionStatusE::Connected;
    }
    // An empty object, which serialises as {} where a default-constructed json would give null.
    nlohmann::json statusJson() const override { return nlohmann::json::object(); }
    nlohmann::json configJson() const override { return nlohmann::json::object(); }
    // Accepts and drops the settings: configJson() still returns {} afterwards.
    bool applyConfig(const nlohmann::json&) override { return true; }
};

}  // namespace prototest
