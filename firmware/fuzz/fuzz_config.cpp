// config.json as found on the station: the load (with its backup rules and the start's check,
// the device settings read and written back by their record) and the migration end in a
// loaded document or the defaults; any kept copy holds the input as it was; the file written
// then loads again, needs no further migration, and saves to the same text.

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_device/device_config.h"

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
        kesl::fuzz::check(config.init(path, true) == zyl::ErrorE::Ok,
                          "config did not load nor fall back to defaults");
        kesl::DeviceConfig device;
        (void)device.deserialize(config.getSection("device"), true);
        config.setSection("device", device.serialize());
        kesl::fuzz::check(config.save() == zyl::ErrorE::Ok, "loaded config does not save");
        config.endStart();
        saved = kesl::fuzz::readFile(path);
    }
    const std::filesystem::path kept = dir / "config.json.damaged";
    if (std::filesystem::exists(kept)) {
        const std::string input(reinterpret_cast<const char*>(data), size);
        kesl::fuzz::check(kesl::fuzz::readFile(kept) == input, "kept copy differs from the input:", input);
    }
    kesl::ConfigManager again;
    kesl::fuzz::check(again.init(path) == zyl::ErrorE::Ok, "saved config does not load:", saved);
    kesl::fuzz::check(!again.migrateConfig(), "migrated config needs another migration:", saved);
    kesl::fuzz::check(again.save() == zyl::ErrorE::Ok && kesl::fuzz::readFile(path) == saved,
                      "saved config changed on the second load:", saved);
    return 0;
}
