#include "kesl/kesl_device/device_port.h"

namespace kesl {

PortSlot<DevicePort>& devicePortSlot() {
    static PortSlot<DevicePort> slot;
    return slot;
}

}  // namespace kesl
