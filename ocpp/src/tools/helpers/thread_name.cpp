/*
 * Cuts the name to 15 bytes first, since pthread_setname_np on Linux rejects longer ones.
 */
#include "tools/helpers/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace ocpp {
namespace helpers {

void setThreadName(const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof(cut) - 1u);
    pthread_setname_np(pthread_self(), cut);
}

}  // namespace helpers
}  // namespace ocpp
