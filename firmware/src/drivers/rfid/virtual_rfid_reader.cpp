#include "drivers/rfid/virtual_rfid_reader.h"

#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace zyl::driver::rfid {

zyl::ErrorE VirtualRFIDReader::configureHardwareCustom() {
    LOG_INFO("[VirtualRFID] Virtual reader configured — always online");
    setState(RFIDConnectionStateE::Online);
    notifyStatus(RFIDConnectionStateE::Online);
    return zyl::ErrorE::Ok;
}

void VirtualRFIDReader::deinitHardwareCustom() {
    setState(RFIDConnectionStateE::Offline);
    notifyStatus(RFIDConnectionStateE::Offline);
}

bool VirtualRFIDReader::simulateScan(const zyl::String& uid) {
    if (state() != RFIDConnectionStateE::Online) {
        LOG_WARN("[VirtualRFID] Scan ignored — reader is offline");
        return false;
    }
    LOG_INFO("[VirtualRFID] Simulated card scan: {}", kesl::rfid::maskedUid(uid));
    if (cardReadCallback != nullptr) {
        cardReadCallback(uid, context);
    }
    return true;
}

}  // namespace zyl::driver::rfid
