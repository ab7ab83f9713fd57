#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kesl/protocol/protocol_service.h"
#include "zyl/unique_ptr.h"

namespace kesl::protocol {

// Where the OCPP rules send a card the central system accepted: to the charge point whose
// running transaction it ends (same group) or to the one reserved for it.
struct CardBinding {
    enum class KindE : uint32_t { none = 0, endsTransaction = 1, reserved = 2 };
    KindE kind = KindE::none;
    uint32_t chargePoint = 0;  // its internal id
};

// What the protocol layer needs of an OCPP engine (the 1.6 and the 2.0.1 service).
class IOcppEngine {
public:
    virtual ~IOcppEngine() = default;
    // Builds a new implementation from the configuration object, discarding an earlier one.
    virtual void init(const nlohmann::json& ocpp) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Stops and releases the implementation.
    virtual void destroy() = 0;
    virtual bool running() const = 0;
    virtual ProtocolConnectionStatusE connectionStatus() const = 0;
    virtual uint32_t authorizeIdTag(const zyl::String& idTag, IProtocolService::IdTokenTypeE type) = 0;
    // Asked right after an accepted authorizeIdTag of the same card.
    virtual CardBinding cardBinding(const zyl::String& idTag) {
        (void)idTag;
        return CardBinding{};
    }
    // Why the card, authorised on the charge point (its internal id), opens no transaction there
    // as of after the queued inputs: "reserved" (for another card) or "unavailable"
    // (inoperative); empty when it may open.
    virtual std::string cardRefusal(const zyl::String& idTag, uint32_t chargePoint) {
        (void)idTag;
        (void)chargePoint;
        return std::string();
    }
};

// The texts and values that tell the two OCPP versions apart.
struct OcppVersionTable {
    ProtocolTypeE type;
    const char* name;                   // name()
    const char* label;                  // in log lines: "OCPP 1.6"
    std::vector<std::string> versions;  // accepted "version" values
    const char* subObject;              // laid over the "ocpp" object
    const char* versionError;
    const char* startError;
    bool passesTokenType;
};

extern const OcppVersionTable OCPP16_VERSION;
extern const OcppVersionTable OCPP201_VERSION;

// One OCPP engine behind IProtocolService; it decides from config.json whether the engine may
// start and hands it the "ocpp" object with the version's sub-object laid over it.
class OcppProtocolService : public IProtocolService {
public:
    OcppProtocolService(const OcppVersionTable& version, zyl::UniquePtr<IOcppEngine> engine);
    ~OcppProtocolService() override;

    bool start() override;
    void stop() override;
    void destroy() override;
    bool running() const override;
    zyl::ErrorE configLoad() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return m_version.type; }
    const char* name() const override { return m_version.name; }
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override;
    bool applyConfig(const nlohmann::json& config) override;
    zyl::String lastError() const override;
    nlohmann::json testConnection(const zyl::String& serverUrl, const zyl::String& stationId,
                                  unsigned int timeout) override;
    uint32_t authorizeIdTag(const zyl::String& idTag, IdTokenTypeE type) override;
    CardBinding cardBinding(const zyl::String& idTag);
    std::string cardRefusal(const zyl::String& idTag, uint32_t chargePoint);

    // The "ocpp" object with the members of `subObject` laid over it (the sub-object stays).
    static nlohmann::json mergedConfig(const nlohmann::json& ocpp, const char* subObject);

private:
    const OcppVersionTable& m_version;
    void setLastError(const char* text);

    zyl::UniquePtr<IOcppEngine> m_engine;
    mutable std::mutex m_errorMutex;
    zyl::String m_lastError;
};

}  // namespace kesl::protocol
