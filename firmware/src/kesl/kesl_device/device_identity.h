#pragma once

#include <filesystem>
#include <string>

#include "kesl/enums/kesl_enums.h"
#include "zyl/optional.h"
#include "zyl/string.h"
#include "zyl/version.h"

namespace kesl {

// The station serial from the last common name of a PEM certificate's subject, without a
// "station-" prefix when something follows it; empty on any failure (logged).
zyl::String loadSerialNumberFromCert(std::filesystem::path const& path);

// The version in the file's first line; `ok` (when not null) tells whether the file was read
// and parsed. 0.0.0 otherwise.
zyl::Version readMachineVersionFile(std::string const& path, bool* ok);

// Model code followed by the outlet counts: "BRM2Z", "TSKT1T2"; empty for a model without
// a code.
zyl::String buildHardwareConfig(device::DeviceModelE model, unsigned long sockets, unsigned long cables,
                                unsigned long type2Cables);

// The first line of a file without its trailing line feeds, carriage returns and spaces;
// empty when the file does not open.
zyl::Optional<zyl::String> readFirstLine(std::filesystem::path const& path);

// The value of the first "Serial" line with a ':' in CPU information text, trimmed of
// spaces and tabs; empty when there is none.
zyl::String serialFromCpuInfo(std::filesystem::path const& path);

}  // namespace kesl
