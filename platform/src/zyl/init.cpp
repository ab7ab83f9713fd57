/*
 * Brings up the network layer and returns 0 on success or 1 on failure.
 */
#include "zyl/init.h"

#include "log/logging.h"
#include "network/network.h"

namespace zyl {

int init() {
    if (network::init() != ErrorE::Ok) {
        LOG_ERROR("Could not init network library");
        return 1;
    }
    return 0;
}

}  // namespace zyl
