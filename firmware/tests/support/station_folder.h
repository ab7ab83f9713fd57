#pragma once

// Test helper: the folder of a group station run from outside: its device certificate (the
// station id is its CN) and its station key; two such stations of one group on loopback.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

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

// Two stations of one group on loopback, each in the folder below `root` named by its id (its
// station key made from `seed` + its index): the simulated station's configuration with its
// websocket on its port and its HTTP API on 127.0.0.1, in energy and topological group 1, the
// other station pinned with its key and address; `adjust` changes each one before it is written.
// False when a folder could not be made.
inline bool writeLoopbackPair(std::filesystem::path const& root, std::array<std::string, 2> const& ids,
                              std::array<uint16_t, 2> const& ports, uint8_t seed,
                              std::function<void(size_t, nlohmann::json&)> const& adjust) {
    namespace fs = std::filesystem;
    std::array<std::string, 2> keys;
    for (size_t i = 0; i < 2; ++i) {
        std::array<uint8_t, 32> bytes{};
        bytes.fill(static_cast<uint8_t>(seed + i));
        keys[i] = makeStationFolder(root / ids[i], ids[i], bytes);
        if (keys[i].empty()) return false;
    }
    for (size_t i = 0; i < 2; ++i) {
        const size_t peer = 1 - i;
        std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
        nlohmann::json config = nlohmann::json::parse(in);
        config["services"] = {{"websocket", {{"port", ports[i]}, {"bind_address", "127.0.0.1"}}},
                              {"http", {{"ip", "127.0.0.1"}}}};
        nlohmann::json& group = config["group"];
        group["energy_group_id"] = 1;
        group["topological_group_id"] = 1;
        group["trusted_peers"] = nlohmann::json::array({{{"station_id", ids[peer]},
                                                         {"public_key", keys[peer]},
                                                         {"address", "127.0.0.1:" + std::to_string(ports[peer])}}});
        adjust(i, config);
        const fs::path file = root / ids[i] / "config.json";
        std::ofstream(file) << config.dump(2);
        fs::permissions(file, fs::perms(0600));
    }
    return true;
}

}  // namespace testsupport
