/*
 * Turns entries of the locked document into numbers and TLS switches.
 */
#include "kesl/ocpp/stack_config_base.h"

#include "kesl/ocpp/ocpp_config.h"

namespace kesl {

unsigned int stackNumber(const LockedIniDocument& document, const char* key) {
    return readUnsigned(document.get(STACK_PARAMS, key));
}

bool tlsRelaxation(const LockedIniDocument& document, const char* profileSection, const char* key) {
    return document.with([profileSection, key](const LockedIniDocument::Access& access) {
        const unsigned int profile = readUnsigned(access.get(profileSection, "SecurityProfile"));
        // Only the exact text "true" counts, and under profile 2 or 3 even that gives false.
        return access.get(STACK_PARAMS, key) == "true" && profile != 2 && profile != 3;
    });
}

}  // namespace kesl
