#pragma once

#include "zyl/error.h"

// The status word of a result code, as the HTTP API and the cloud commands write it
// ("ok", "invalid_arguments", ..., "general_error" for every unlisted value).
const char* errorToStatusString(zyl::ErrorE error);
