/*
 * Reboots the machine for a reset and carries the reason over to the next start as a small file.
 * noteReset() writes that file and takeResetNote() finds and removes it, so both must be given the
 * same folder. rebootForReset() first asks rebootHeldByRootPrefix() and stops there when the
 * prefix is not "/".
 */
#include "kesl/ocpp/reset_seams.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "log/logging.h"
#include "zyl/command.h"
#include "zyl/fs.h"

namespace kesl {

namespace {
constexpr unsigned kRebootCommandMs = 30000;
constexpr const char* kResetNote = "reset-requested";
}  // namespace

void noteReset(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream note(folder / kResetNote, std::ios::trunc);
    note << "reset\n";
    // Flushed before the test below, so that a failed write shows in the stream's state, as a
    // failed open does.
    note.flush();
    if (!note) LOG_WARN("Could not note the reset in {}: the next start reports a power-up", folder.string());
}

bool takeResetNote(const std::filesystem::path& folder) {
    std::error_code error;
    // Removing is also the test: remove() gives true when the file was there, and false when it
    // was missing or could not be removed.
    return std::filesystem::remove(folder / kResetNote, error);
}

bool rebootHeldByRootPrefix(const char* label, const char* reason) {
    const std::filesystem::path prefix = zyl::fs::rootPrefix();
    if (prefix == std::filesystem::path("/")) return false;
    LOG_WARN("{}: Root prefix is {}: machine not rebooted", label, prefix.string());
    // Opened for appending, so repeated requests add up line by line.
    std::ofstream(prefix / "reboot-requested", std::ios::app) << reason << "\n";
    return true;
}

void rebootForReset(const char* label) {
    if (rebootHeldByRootPrefix(label, "hard reset")) return;
    const zyl::ErrorE result = zyl::system::reboot();  // returns only when it failed
    LOG_ERROR("{}: reboot exited rc={} — fallback to systemctl", label, static_cast<int>(result));
    std::string out;
    std::string err;
    int exitCode = 0;
    zyl::system::executeWithOutput({"sudo", "systemctl", "reboot"}, kRebootCommandMs, out, err, exitCode);
}

}  // namespace kesl
