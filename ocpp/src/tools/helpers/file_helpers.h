#ifndef OCPP_HELPERS_FILEHELPERS_H
#define OCPP_HELPERS_FILEHELPERS_H

#include <string>

namespace ocpp {
namespace helpers {

/** @brief Creates the missing folders above a file, owner-only (0700); false (with an error line)
 *         when one cannot be made */
bool createParentFolders(const std::string& file);

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_FILEHELPERS_H
