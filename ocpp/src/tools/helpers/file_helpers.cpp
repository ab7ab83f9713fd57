/*
 * Creates the directories above a file path by walking up to the nearest existing ancestor and
 * then building downwards.
 */
#include "tools/helpers/file_helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/log/logger.h"

namespace ocpp {
namespace helpers {

bool createParentFolders(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (parent.empty()) {
        return true;
    }
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path p = parent; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so the walk would never end without this stop.
        if (p == p.parent_path()) {
            break;
        }
    }
    // For /a/b/c/f with only /a present, missing holds /a/b/c then /a/b; reversing it makes each
    // parent before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another thread or process may create the folder after the
        // check above.
        if ((::mkdir(it->c_str(), 0700) != 0) && (errno != EEXIST)) {
            OCPP_LOG_ERROR << "Unable to create folder " << it->string();
            return false;
        }
    }
    return true;
}

}  // namespace helpers
}  // namespace ocpp
