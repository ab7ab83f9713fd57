#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "drivers/board/rs485.h"
#include "kesl/cp/internal_id.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl {

// The station's Didodoza boards: at most 8, all on one RS485 bus, in the order they were
// added. Every operation holds the manager mutex; lock order: manager mutex, then a board's
// own lock, then the charge-point manager's.
class EVSEManager {
public:
    static EVSEManager& instance();

    explicit EVSEManager(std::filesystem::path configPath);
    // Detaches and destroys the boards in list order.
    ~EVSEManager();
    EVSEManager(const EVSEManager&) = delete;
    EVSEManager& operator=(const EVSEManager&) = delete;

    size_t count() const;
    size_t maxCount() const { return kMaxCount; }

    // Valid until the board is removed.
    CurrentConsumerBase* getConsumer(cp::InternalId id);
    CurrentConsumerBase* getConsumerByIndex(size_t index);

    zyl::ErrorE addEvse(const EVSEInternalSet& settings, bool skipSave);
    zyl::ErrorE removeEvse(cp::InternalId id);
    zyl::ErrorE tryAuthorize(cp::InternalId id, zyl::String token, hardware::evse::EVSEAuthorizedByE by);
    // An empty token ends the authorisation whatever token holds it.
    zyl::ErrorE deauthorize(cp::InternalId id, const zyl::String& token);
    // The first board that accepts the token; DeviceNotReadyForOperation when none does.
    zyl::ErrorE deauthorize(const zyl::String& token);
    // Puts the boards back on the bus after it was restarted (a stop drops every device).
    void reattachBoards();
    zyl::ErrorE pauseCharging(const zyl::String& token);
    zyl::ErrorE resumeCharging(const zyl::String& token);

private:
    static constexpr size_t kMaxCount = 8;

    bool _ensureBusInitialized();
    zyl::ErrorE _configSave();
    // The board of `id`, or the list's end.
    std::vector<EVSE>::iterator _find(cp::InternalId id);

    mutable zyl::Mutex m_mutex;
    std::filesystem::path m_configPath;
    std::vector<EVSE> m_boards;
    // Chosen once; shared so that a channel removed from the channel manager stays valid.
    std::shared_ptr<zyl::driver::board::RS485> m_bus;
};

}  // namespace kesl
