#pragma once

#include "drivers/rfid/rfid_device_base.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// A reader without hardware: online once configured, it reports the card numbers fed to it.
class VirtualRFIDReader : public RFIDReaderBase {
public:
    VirtualRFIDReader() : RFIDReaderBase(ManufacturerE::virtual_, ModelE::virtual_, ConnectionTypeE::virtual_) {}

    zyl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;
    // Reports `uid` unchanged when online; false (and a warning) when offline.
    bool simulateScan(const zyl::String& uid);
};

}  // namespace zyl::driver::rfid
