/*
 * Holds the process-wide slot that links board drivers to the manager.
 */
#include "kesl/cp/cp_manager_port.h"

namespace kesl::cp {

PortSlot<CPManagerPort>& cpManagerSlot() {
    static PortSlot<CPManagerPort> slot;
    return slot;
}

}  // namespace kesl::cp
