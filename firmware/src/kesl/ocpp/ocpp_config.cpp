/*
 * Answers the central system's reads and changes of OCPP 1.6 configuration keys, driven by one
 * static table that gives each key its access bits and value type. A read looks the key up, takes
 * its text from the locked document and reports unknown names separately. A change passes lookup,
 * write permission and value check, in that order, before it is stored, and the key's bits then
 * decide which status goes back. The same bits pick the INI section for both directions, so reads
 * and changes of one key meet at the same entry.
 */
#include "kesl/ocpp/ocpp_config.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace kesl {

using ::ocpp::types::ocpp16::ConfigurationStatus;
using namespace config_flags;

namespace {

// Decides what valueFits accepts. Text takes any string. On read-only rows the kind has no effect,
// because setConfiguration rejects those before the value is looked at.
enum class Kind { Text, Bool, Unsigned, Seconds };

struct KeyRow {
    const char* name;
    unsigned int flags;
    Kind kind;
};

// Shorthands for keys in the "Ocpp" section that need no restart. Rows for the "ChargePoint"
// section spell their bits out instead, since leaving out OCPP_SECTION is what sends them there.
constexpr unsigned int RO = READABLE | OCPP_SECTION;
constexpr unsigned int RW = READABLE | WRITABLE | OCPP_SECTION;
constexpr unsigned int WO = WRITABLE | OCPP_SECTION;

// A key absent from this table is unknown to the central system even if the INI document holds it.
// Names must match the document's spelling exactly, because the same string is used for the lookup
// here and for the INI access.
const KeyRow kKeys[] = {
    {"AdditionalRootCertificateCheck", RO, Kind::Bool},
    {"AllowOfflineTxForUnknownId", RW, Kind::Bool},
    {"AuthorizationCacheEnabled", RW, Kind::Bool},
    {"AuthorizationKey", WO, Kind::Text},
    {"AuthorizeRemoteTxRequests", RW, Kind::Bool},
    {"BlinkRepeat", RW, Kind::Unsigned},
    {"CentralContractValidationAllowed", RW, Kind::Bool},
    {"CertSigningRepeatTimes", RW, Kind::Unsigned},
    {"CertSigningWaitMinimum", RW, Kind::Seconds},
    {"CertificateSignedMaxChainSize", RO, Kind::Unsigned},
    {"CertificateStoreMaxLength", RO, Kind::Unsigned},
    {"ChargePointIdentifier", READABLE | WRITABLE | REBOOT, Kind::Text},
    {"ChargeProfileMaxStackLevel", RO, Kind::Unsigned},
    {"ChargingScheduleAllowedChargingRateUnit", RO, Kind::Text},
    {"ChargingScheduleMaxPeriods", RO, Kind::Unsigned},
    {"ClockAlignedDataInterval", RW, Kind::Seconds},
    {"ConnectionTimeOut", RW, Kind::Seconds},
    {"ConnectionUrl", READABLE | WRITABLE | REBOOT, Kind::Text},
    {"ConnectorPhaseRotation", RW, Kind::Text},
    {"ConnectorPhaseRotationMaxLength", RO, Kind::Unsigned},
    {"ConnectorSwitch3to1PhaseSupported", RO, Kind::Bool},
    {"ContractValidationOffline", RW, Kind::Bool},
    {"CpoName", RW, Kind::Text},
    {"FirmwareVersion", READABLE, Kind::Text},
    {"GetConfigurationMaxKeys", RO, Kind::Unsigned},
    {"HeartbeatInterval", RW, Kind::Seconds},
    {"Iso15118PnCEnabled", RW, Kind::Bool},
    {"LightIntensity", RW, Kind::Unsigned},
    {"LocalAuthListEnabled", RW, Kind::Bool},
    {"LocalAuthListMaxLength", RO, Kind::Unsigned},
    {"LocalAuthorizeOffline", RW, Kind::Bool},
    {"LocalPreAuthorize", RW, Kind::Bool},
    {"MaxChargingProfilesInstalled", RO, Kind::Unsigned},
    {"MaxEnergyOnInvalidId", RW, Kind::Unsigned},
    {"MeterValueSampleInterval", RW, Kind::Seconds},
    {"MeterValuesAlignedData", RW, Kind::Text},
    {"MeterValuesAlignedDataMaxLength", RO, Kind::Unsigned},
    {"MeterValuesSampledData", RW, Kind::Text},
    {"MeterValuesSampledDataMaxLength", RO, Kind::Unsigned},
    {"MinimumStatusDuration", RW, Kind::Seconds},
    {"NumberOfConnectors", RO, Kind::Unsigned},
    {"ReserveConnectorZeroSupported", RO, Kind::Bool},
    {"ResetRetries", RW, Kind::Unsigned},
    {"SecurityProfile", RW, Kind::Unsigned},
    {"SendLocalListMaxLength", RO, Kind::Unsigned},
    {"StopTransactionOnEVSideDisconnect", RW, Kind::Bool},
    {"StopTransactionOnInvalidId", RW, Kind::Bool},
    {"StopTxnAlignedData", RW, Kind::Text},
    {"StopTxnAlignedDataMaxLength", RO, Kind::Unsigned},
    {"StopTxnSampledData", RW, Kind::Text},
    {"StopTxnSampledDataMaxLength", RO, Kind::Unsigned},
    {"SupportedFeatureProfiles", RO, Kind::Text},
    {"SupportedFeatureProfilesMaxLength", RO, Kind::Unsigned},
    {"SupportedFileTransferProtocols", RO, Kind::Text},
    {"TransactionMessageAttempts", RW, Kind::Unsigned},
    {"TransactionMessageRetryInterval", RW, Kind::Seconds},
    {"UnlockConnectorOnEVSideDisconnect", RW, Kind::Bool},
    {"WebSocketPingInterval", RW | REBOOT, Kind::Seconds},
};

const KeyRow* findKey(const std::string& name) {
    for (const KeyRow& row : kKeys) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

std::map<std::string, unsigned int> makeTable() {
    std::map<std::string, unsigned int> table;
    // emplace keeps the first row of a repeated name, and findKey returns the first as well, so
    // the map and the lookup would still agree on the bits.
    for (const KeyRow& row : kKeys) table.emplace(row.name, row.flags);
    return table;
}

// Largest number a key takes: seconds keys are OCPP integers (2^31-1); the link keeps the ping
// interval and twice it (the hang-up time) in 16 bits
uint64_t largestOf(const KeyRow& row) {
    // Twice 32767 is 65534, which still fits in 16 bits; 32768 would double to 65536 and not fit.
    if (std::strcmp(row.name, "WebSocketPingInterval") == 0) return 32767;
    return row.kind == Kind::Seconds ? static_cast<uint64_t>(INT32_MAX) : UINT32_MAX;
}

bool valueFits(const KeyRow& row, const std::string& value) {
    switch (row.kind) {
        case Kind::Bool:
            return value == "true" || value == "false";
        case Kind::Unsigned:
        case Kind::Seconds: {
            // Ten digits are enough for 4294967295, and the length limit keeps the sum below far
            // from 64-bit overflow. Leading zeros count too, so "00000000005" is refused although
            // its value is 5.
            if (value.empty() || value.size() > 10) return false;
            uint64_t number = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                number = number * 10 + static_cast<uint64_t>(c - '0');
            }
            return number <= largestOf(row);
        }
        case Kind::Text:
            break;
    }
    return true;
}

const char* sectionOf(unsigned int flags) { return (flags & OCPP_SECTION) != 0 ? OCPP_PARAMS : STACK_PARAMS; }

}  // namespace

// Filled during dynamic initialisation, so static initialisers in other source files cannot rely
// on it having content yet.
const std::map<std::string, unsigned int> CONFIGURATION_VALUES = makeTable();

unsigned int readUnsigned(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        // Stopping here also bounds the arithmetic: number is at most 4294967295 before the next
        // digit, so multiplying by ten cannot overflow 64 bits. " +42abc" gives 42, "4294967296"
        // gives 4294967295.
        if (number > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<unsigned int>(number);
}

unsigned int OcppConfig::number(const char* key) const { return readUnsigned(text(key)); }

void OcppConfig::getConfiguration(const std::vector<::ocpp::types::CiStringType<50>>& keys,
                                  std::vector<::ocpp::types::ocpp16::KeyValue>& configurationKey,
                                  std::vector<::ocpp::types::CiStringType<50>>& unknownKey) {
    auto record = [&configurationKey](const LockedIniDocument::Access& access, const KeyRow& row) {
        ::ocpp::types::ocpp16::KeyValue value;
        value.key.assign(row.name);
        value.readonly = (row.flags & WRITABLE) == 0;
        // A write-only key such as AuthorizationKey is still listed, with readonly false, but its
        // value stays unset so the secret does not leave the station.
        if ((row.flags & READABLE) != 0) {
            // Cut to 500 characters by the field itself
            value.value.setValue().assign(access.get(sectionOf(row.flags), row.name));
        }
        configurationKey.push_back(std::move(value));
    };
    m_document.with([&](const LockedIniDocument::Access& access) {
        if (keys.empty()) {
            // An empty request means all keys, listed in the map's name order. findKey cannot
            // return null here, because the map was built from the same rows.
            for (const auto& entry : CONFIGURATION_VALUES) record(access, *findKey(entry.first));
            return;
        }
        // Answers follow the order of the request, and a key asked for twice is answered twice.
        for (const auto& key : keys) {
            const KeyRow* row = findKey(key.str());
            if (row == nullptr) {
                unknownKey.push_back(key);
            } else {
                record(access, *row);
            }
        }
    });
}

ConfigurationStatus OcppConfig::setConfiguration(const std::string& key, const std::string& value) {
    const KeyRow* row = findKey(key);
    // An unknown key and a refused change get different answers: NotSupported here, Rejected for a
    // read-only key, an unfit value or a failed store.
    if (row == nullptr) return ConfigurationStatus::NotSupported;
    if ((row->flags & WRITABLE) == 0) return ConfigurationStatus::Rejected;
    if (key.find("Interval") != std::string::npos && value.find('-') != std::string::npos) {
        return ConfigurationStatus::Rejected;
    }
    if (!valueFits(*row, value)) return ConfigurationStatus::Rejected;
    const bool stored = m_document.with(
        [&](LockedIniDocument::Access& access) { return access.setPersistent(sectionOf(row->flags), key, value); });
    if (!stored) return ConfigurationStatus::Rejected;
    // The value is already stored at this point; REBOOT only changes the answer.
    // "WebSocketPingInterval" set to "60" gives RebootRequired, "HeartbeatInterval" set to "60"
    // gives Accepted.
    return (row->flags & REBOOT) != 0 ? ConfigurationStatus::RebootRequired : ConfigurationStatus::Accepted;
}

void OcppConfig::heartbeatInterval(std::chrono::seconds interval) {
    const auto count = interval.count();
    // This path does not go through setConfiguration or valueFits, so it bounds the value itself:
    // -5 becomes 0, and anything above 4294967295 is held there, the largest number readUnsigned
    // returns.
    const uint64_t seconds = count < 0 ? 0 : (static_cast<uint64_t>(count) > UINT32_MAX ? UINT32_MAX : count);
    m_document.set(OCPP_PARAMS, "HeartbeatInterval", std::to_string(seconds));
}

}  // namespace kesl
