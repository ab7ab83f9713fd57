#include "kesl/energymeter/energymeter_ports.h"

namespace kesl {

PortSlot<EnergymeterCPPort>& energymeterCPSlot() {
    static PortSlot<EnergymeterCPPort> slot;
    return slot;
}

PortSlot<EnergymeterDevicePort>& energymeterDeviceSlot() {
    static PortSlot<EnergymeterDevicePort> slot;
    return slot;
}

}  // namespace kesl
