#pragma once

// Test helper: the folder of a group station run from outside: its device certificate (the
// station id is its CN) and its station key.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kesl/coordination/pq_authenticator.h"
#include "support/test_pki.h"

namespace testsupport {

// The public half of the station key made from `seed`; empty when something could not be made.
inline std::string makeStationFolder(std::filesystem::path const& root, std::string const& id,
                                     std::array<uint8_t, 32> const& seed) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "data/cert/client");
    fs::create_directories(root / "data/coordination");
    fs::permissions(root / "data/coordination", fs::perms(0700));
    if (!TestPki::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "1", "-subj", "/CN=" + id, "-keyout",
                       (root / "data/cert/client/device.key").string(), "-out",
                       (root / "data/cert/client/device.crt").string()})) {
        return "";
    }
    std::ofstream(root / "data/coordination/station_key", std::ios::binary)
        .write(reinterpret_cast<char const*>(seed.data()), seed.size());
    fs::permissions(root / "data/coordination/station_key", fs::perms(0600));
    kesl::coordination::PQAuthenticator authenticator;
    if (!authenticator.loadKeyPair(seed.data(), seed.size())) return "";
    return authenticator.publicKeyBase64().c_str();
}

}  // namespace testsupport
