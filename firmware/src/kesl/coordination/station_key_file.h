#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace kesl::coordination {

// The station's persistent coordination key: its 32-byte seed in a 0600 file of a 0700
// folder. Loads the file, or creates folder and file (O_EXCL, O_NOFOLLOW) with a fresh seed
// when there is none. False, with an error line, when the file cannot be read or made, is not
// a regular file of the right size, or is open to other users.
bool loadOrCreateStationKey(std::filesystem::path const& file, std::array<uint8_t, 32>& seed);

// The file under the root prefix.
std::filesystem::path stationKeyPath();

}  // namespace kesl::coordination
