#ifndef OCPP_HELPERS_THREADNAME_H
#define OCPP_HELPERS_THREADNAME_H

namespace ocpp {
namespace helpers {

/** @brief Gives the calling thread its OS name (cut to the system's 15 characters) */
void setThreadName(const char* name);

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_THREADNAME_H
