/*
 * Builds the settings document from JSON, pairs it with the path for values kept across restarts,
 * and sets both views on it. The two public constructors end in the private one that takes the
 * finished pair.
 */
#include "kesl/ocpp/charge_point_demo_config.h"

#include <nlohmann/json.hpp>

#include "kesl/ocpp/ocpp_ini_builder.h"

namespace kesl {

namespace {

std::pair<::ocpp::helpers::IniFile, std::filesystem::path> buildBesideDatabase(const nlohmann::json& ocpp) {
    ::ocpp::helpers::IniFile document = buildIniFromJson(ocpp, true);
    // Must be read before the document is moved into the result below.
    std::filesystem::path kept = keptValuesPathFor(document.get(STACK_PARAMS, "DatabasePath").toString());
    return {std::move(document), std::move(kept)};
}

}  // namespace

ChargePointDemoConfig::ChargePointDemoConfig(const nlohmann::json& ocpp)
    : ChargePointDemoConfig(buildBesideDatabase(ocpp)) {}

ChargePointDemoConfig::ChargePointDemoConfig(::ocpp::helpers::IniFile document,
                                             const std::filesystem::path& keptValuesPath)
    : ChargePointDemoConfig(Built(std::move(document), keptValuesPath)) {}

// The views refer to m_document, so it has to be initialised before them.
ChargePointDemoConfig::ChargePointDemoConfig(Built built)
    : m_document(std::move(built.first), std::move(built.second)), m_stack(m_document), m_ocpp(m_document) {}

}  // namespace kesl
