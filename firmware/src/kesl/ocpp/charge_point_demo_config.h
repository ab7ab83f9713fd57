#pragma once

#include <filesystem>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "kesl/ocpp/charge_point_config.h"
#include "kesl/ocpp/locked_ini_document.h"
#include "kesl/ocpp/ocpp_config.h"

namespace kesl {

// The OCPP 1.6 document and its two views; outlives every stack object that reads them.
class ChargePointDemoConfig {
public:
    // Builds the 1.6 document from the "ocpp" configuration object and the station; values set
    // at run time are kept beside the stack database.
    explicit ChargePointDemoConfig(const nlohmann::json& ocpp);
    // Over a built document; an empty path keeps nothing across restarts.
    ChargePointDemoConfig(::ocpp::helpers::IniFile document, const std::filesystem::path& keptValuesPath);

    LockedIniDocument& document() { return m_document; }
    ChargePointConfig& stackConfig() { return m_stack; }
    OcppConfig& ocppConfig() { return m_ocpp; }
    const ChargePointConfig& stackConfig() const { return m_stack; }
    const OcppConfig& ocppConfig() const { return m_ocpp; }

private:
    using Built = std::pair<::ocpp::helpers::IniFile, std::filesystem::path>;
    explicit ChargePointDemoConfig(Built built);

    LockedIniDocument m_document;
    ChargePointConfig m_stack;
    OcppConfig m_ocpp;
};

}  // namespace kesl
