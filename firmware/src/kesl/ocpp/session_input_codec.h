#pragma once

// A session input as a journal entry: the JSON object a numbered input log keeps, and the
// input read back from it. Every member is written; enumerations go by name, so that a later
// version that adds a kind or a reason still reads what an earlier one kept. Reading goes
// through the checked readers of config_safe_load.h: a member missing, of another type, or a
// number outside its field's range makes the whole entry unreadable (with the member named),
// never an input with a wrapped, cut or defaulted value.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kesl/ocpp/session_rules.h"

namespace kesl::session {

// The input's name in a journal ("Authorized", "ChargingStarted", ...); "" past the table.
const char* inputKindName(InputE kind);

nlohmann::json encodeInput(const SessionInput& in);

// True with `out` set when `entry` reads whole; else false, `why` naming the first member that
// did not read, and `out` left as it was.
bool decodeInput(const nlohmann::json& entry, SessionInput& out, std::string& why);

}  // namespace kesl::session
