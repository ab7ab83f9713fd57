// config.json as found on the station: the load (with its backup rules) and the migration
// end in a loaded document or the defaults, the file written then loads again, needs no
// further migration, and saves to the same text.

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_support.h"
#include "kesl/config/config_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path dir = kesl::fuzz::scratchDir() / "config";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "config.json";
    kesl::fuzz::writeFile(path, data, size);

    std::string saved;
    {
        kesl::ConfigManager config;
        kesl::fuzz::check(config.init(path) == zyl::ErrorE::Ok, "config did not load nor fall back to defaults");
        kesl::fuzz::check(config.save() == zyl::ErrorE::Ok, "loaded config does not save");
        saved = kesl::fuzz::readFile(path);
    }
    kesl::ConfigManager again;
    kesl::fuzz::check(again.init(path) == zyl::ErrorE::Ok, "saved config does not load:", saved);
    kesl::fuzz::check(!again.migrateConfig(), "migrated config needs another migration:", saved);
    kesl::fuzz::check(again.save() == zyl::ErrorE::Ok && kesl::fuzz::readFile(path) == saved,
                      "saved config changed on the second load:", saved);
    return 0;
}
