// RFID manager: configuration, reader management, status and the worker.

#include "kesl/rfid/rfid_manager.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "drivers/rfid/netronix_rs485.h"
#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "drivers/rfid/virtual_rfid_reader.h"
#include "kesl/config/config_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/event/rfid_events.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/kesl_rs485_service.h"
#include "log/logging.h"
#include "zyl/singleton.h"
#include "zyl/thread.h"

namespace kesl::rfid {

using kesl::cp::InternalId;
using zyl::driver::rfid::ManufacturerE;
using zyl::driver::rfid::ModelE;
using zyl::driver::rfid::RFIDConnectionStateE;
using zyl::driver::rfid::RFIDReaderBase;

namespace {

constexpr unsigned int NETRONIX_CHANNEL = 1;


}  // namespace

bool RFIDManager::ReaderCallbackContext::isRepeat(const zyl::String& uid) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    const zyl::time::TimeValue now = zyl::time::getUpTime();
    const bool repeat = m_holding && m_lastUid == uid &&
                        now - m_lastSeen < zyl::time::TimeValue(zyl::time::Millis(CARD_REPEAT_HOLD_MS));
    m_holding = true;
    m_lastUid = uid;
    m_lastSeen = now;
    return repeat;
}

void RFIDManager::ReaderCallbackContext::hold(const zyl::String& uid) {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    if (m_holding && m_lastUid == uid) {
        m_lastSeen = zyl::time::getUpTime();
    }
}

void RFIDManager::ReaderCallbackContext::released() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    m_holding = false;
}

RFIDManager& RFIDManager::instance() {
    static RFIDManager s_instance;
    return s_instance;
}

RFIDManager::RFIDManager() : Base("RFID-Manager") {}

RFIDManager::~RFIDManager() {
    if (running()) {
        stop();
    }
    _destroyReaders();
}

zyl::ErrorE RFIDManager::_configLoad() {
    ConfigManager& configManager = ConfigManager::instance();
    try {
        bool empty = false;
        zyl::ErrorE result = zyl::ErrorE::Ok;
        {
            auto section = configManager.sectionConst("rfid");
            empty = section->empty();
            if (!empty) {
                result = m_config.deserialize(*section);
            }
        }
        if (empty) {
            LOG_INFO("RFID config section empty, saving defaults");
            return _configSave();
        }
        return result;
    } catch (const std::exception& e) {
        LOG_CRITICAL("RFID config is not valid. Exception occured: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("RFID config is not valid.");
    }
    return zyl::ErrorE::InvalidConfig;
}

zyl::ErrorE RFIDManager::_configSave() {
    LOG_DEBUG("Saving RFID config");
    ConfigManager& configManager = ConfigManager::instance();
    {
        auto section = configManager.section("rfid");
        *section = m_config.serialize();
    }
    configManager.markDirty();
    const zyl::ErrorE result = configManager.saveIfDirty();
    if (result == zyl::ErrorE::Ok) {
        LOG_DEBUG("Saving RFID config DONE");
    } else {
        LOG_ERROR("RFID config cannot be saved: {}", static_cast<int>(result));
    }
    return result;
}

RFIDManager::DetachedReaders RFIDManager::_takeReaders() {
    DetachedReaders detached;
    detached.readers.swap(m_readers);
    detached.contexts.swap(m_readerContexts);
    return detached;
}

void RFIDManager::_stopReaders(DetachedReaders& detached) {
    for (auto& reader : detached.readers) {
        reader->deinitHardwareCustom();
    }
    detached.readers.clear();
    detached.contexts.clear();
}

void RFIDManager::_destroyReaders() {
    DetachedReaders detached;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        detached = _takeReaders();
    }
    _stopReaders(detached);
}

zyl::ErrorE RFIDManager::configure(const RFIDManagerConfig& config) {
    std::unique_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    return _apply(config);
}

zyl::ErrorE RFIDManager::edit(const std::function<zyl::ErrorE(RFIDManagerConfig&)>& change) {
    std::unique_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    RFIDManagerConfig copy = config();
    const zyl::ErrorE changed = change(copy);
    if (changed != zyl::ErrorE::Ok) {
        return changed;
    }
    return _apply(copy);
}

zyl::ErrorE RFIDManager::_apply(const RFIDManagerConfig& config) {
    DetachedReaders detached;
    zyl::ErrorE saved = zyl::ErrorE::Ok;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        const std::vector<RFIDConfig> previous = m_config.readers_config;
        m_config = config;
        for (RFIDConfig& entry : m_config.readers_config) {
            if (entry.internal_id.value().value() == 0) {
                entry.internal_id.set(InternalId::generate());
                entry.sync_version.set(nextSyncVersion());
                continue;
            }
            const RFIDConfig* old = nullptr;
            for (const RFIDConfig& candidate : previous) {
                if (candidate.internal_id.value() == entry.internal_id.value()) {
                    old = &candidate;
                    break;
                }
            }
            if (old != nullptr && old->sameSettings(entry)) {
                entry.sync_version.set(old->sync_version.value());
            } else {
                entry.sync_version.set(nextSyncVersion());
            }
        }
        for (const RFIDConfig& old : previous) {
            const InternalId id = old.internal_id.value();
            if (id.value() == 0) {
                continue;
            }
            bool kept = false;
            for (const RFIDConfig& entry : m_config.readers_config) {
                kept = kept || entry.internal_id.value() == id;
            }
            if (!kept) {
                kesl::addRfidCardReaderTombstone(id);
            }
        }
        saved = _configSave();
        if (saved != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to save RFID config: {}", static_cast<int>(saved));
        }
        detached = _takeReaders();
    }
    _stopReaders(detached);
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _createReaders();
    return saved;
}

void RFIDManager::reattachBusReaders() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    const auto channel = zyl::driver::board::RS485Manager::instance().getChannel(NETRONIX_CHANNEL);
    if (!channel || !channel->isAvailable()) {
        return;
    }
    for (const auto& reader : m_readers) {
        auto* slave = dynamic_cast<zyl::driver::board::RS485SlaveBase*>(reader.get());
        if (slave != nullptr && !slave->attached()) {
            channel->attachSlave(slave);
        }
    }
}

zyl::ErrorE RFIDManager::initialize() {
    std::unique_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    DetachedReaders detached;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        const zyl::ErrorE loaded = _configLoad();
        if (loaded != zyl::ErrorE::Ok) {
            LOG_WARN("RFIDManager config load failed, using defaults: {}", static_cast<int>(loaded));
        }
        unsigned long count = 0;
        const zyl::ErrorE counted = KESLDatabase::instance().getRFIDCardCount(count);
        if (counted != zyl::ErrorE::Ok) {
            LOG_ERROR("RFIDManager cannot get RFID card count from database {}", static_cast<int>(counted));
            return counted;
        }
        m_cardCount = count;
        detached = _takeReaders();
    }
    _stopReaders(detached);
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _createReaders();
    LOG_INFO("RFIDManager initialized with {} cards and {} readers", m_cardCount, m_readers.size());
    return zyl::ErrorE::Ok;
}

void RFIDManager::_createReaders() {
    for (const RFIDConfig& entry : m_config.readers_config) {
        const InternalId id = entry.internal_id.value();
        if (!entry.enable.value()) {
            LOG_INFO("RFID reader {} disabled, skipping", id.toString());
            continue;
        }
        zyl::UniquePtr<RFIDReaderBase> reader = _createReader(entry);
        if (!reader) {
            LOG_ERROR("Failed to create RFID reader for config {}", id.toString());
            continue;
        }
        auto context = zyl::makeUnique<ReaderCallbackContext>(this, id);
        reader->cardReadCallback = &RFIDManager::_cardReadCallback;
        reader->cardRemovedCallback = &RFIDManager::_cardRemoveCallback;
        reader->statusCallback = &RFIDManager::_statusCallback;
        reader->context = context.get();
        const zyl::ErrorE configured = reader->configureHardwareCustom();
        if (configured != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to configure RFID reader hardware: {}", static_cast<int>(configured));
            reader->deinitHardwareCustom();
            continue;
        }
        if (auto* slave = dynamic_cast<zyl::driver::board::RS485SlaveBase*>(reader.get())) {
            auto channel = zyl::driver::board::RS485Manager::instance().getChannel(NETRONIX_CHANNEL);
            if (channel) {
                channel->attachSlave(slave);
            }
        }
        m_readerContexts.push_back(std::move(context));
        m_readers.push_back(std::move(reader));
        LOG_INFO("RFID reader {} created and configured", id.toString());
    }
}

zyl::UniquePtr<RFIDReaderBase> RFIDManager::_createReader(const RFIDConfig& config) {
    switch (config.manufacturer.value()) {
        case ManufacturerE::virtual_: return _createVirtualReader(config);
        case ManufacturerE::netronix: return _createNetronixReader(config);
        case ManufacturerE::elatec: return _createElatecReader(config);
        default: break;
    }
    LOG_ERROR("Unsupported RFID manufacturer: {}", static_cast<uint32_t>(config.manufacturer.value()));
    return nullptr;
}

zyl::UniquePtr<RFIDReaderBase> RFIDManager::_createVirtualReader(const RFIDConfig&) {
    LOG_INFO("Creating Virtual RFID reader simulator");
    return zyl::UniquePtr<RFIDReaderBase>(new zyl::driver::rfid::VirtualRFIDReader());
}

zyl::UniquePtr<RFIDReaderBase> RFIDManager::_createNetronixReader(const RFIDConfig& config) {
    if (config.communication.value() != zyl::driver::rfid::ConnectionTypeE::rs485) {
        LOG_ERROR("Unsupported Netronix connection type: {}", static_cast<uint32_t>(config.communication.value()));
        return nullptr;
    }
    auto channel = zyl::driver::board::RS485Manager::instance().getChannel(NETRONIX_CHANNEL);
    if (!zyl::Singleton<kesl::RS485Service>::instance().available() || !channel) {
        LOG_ERROR("RS485 service not available for Netronix RFID reader");
        return nullptr;
    }
    // Always channel 1; "rs485_channel_id" is only stored.
    const uint8_t address = static_cast<uint8_t>(config.rs485_id.value() & 0xFFu);
    switch (config.model.value()) {
        case ModelE::d4r:
            return zyl::UniquePtr<RFIDReaderBase>(new zyl::driver::rfid::NetronixD4R_RS485(*channel, address));
        case ModelE::nano_us:
            return zyl::UniquePtr<RFIDReaderBase>(new zyl::driver::rfid::NetronixNANOUS_RS485(*channel, address));
        default: break;
    }
    LOG_ERROR("Unsupported Netronix RFID model for RS485: {}", static_cast<uint32_t>(config.model.value()));
    return nullptr;
}

zyl::UniquePtr<RFIDReaderBase> RFIDManager::_createElatecReader(const RFIDConfig& config) {
    if (config.model.value() != ModelE::twn4) {
        LOG_ERROR("Unsupported Elatec RFID model: {}", static_cast<uint32_t>(config.model.value()));
        return nullptr;
    }
    auto* reader = new zyl::driver::rfid::ElatecTWN4_Serial(config.serial.value().c_str());
    reader->setVolume(config.speaker_volume.value() > 100 ? 100 : config.speaker_volume.value());
    return zyl::UniquePtr<RFIDReaderBase>(reader);
}

bool RFIDManager::start() {
    try {
        if (running()) {
            LOG_WARN("RFIDManager is already running");
            return false;
        }
        if (initialize() != zyl::ErrorE::Ok) {
            LOG_ERROR("RFIDManager cannot be started, initialization error");
            return false;
        }
        {
            zyl::LockGuard<zyl::Mutex> lock(m_mutex);
            m_workerStopping = false;
        }
        Base::start(&RFIDManager::workerTrampoline, this);
        return true;
    } catch (const std::exception& e) {
        LOG_CRITICAL("RFIDManager start failed: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("RFIDManager start failed");
    }
    return false;
}

void RFIDManager::stop() {
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        m_workerStopping = true;
        m_workerWake.notify_all();
    }
    Base::stop();
}

RFIDManagerConfig RFIDManager::config() const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_config;
}

uint64_t RFIDManager::cardCount() const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_cardCount;
}

RFIDManagerStatus RFIDManager::status() const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    RFIDManagerStatus out;
    out.rfid_authorization_enabled = m_config.rfid_authorization_enabled.value();
    for (size_t i = 0; i < m_readers.size(); ++i) {
        RFIDStatus entry;
        if (m_readerContexts[i]->readerId.value() != 0) {
            entry.internal_id.set(m_readerContexts[i]->readerId);
        }
        entry.connection_state.set(m_readers[i]->state());
        out.rfid_status_list.push_back(entry);
    }
    return out;
}

RFIDReaderBase* RFIDManager::_findVirtualReader(const InternalId& readerId) {
    for (size_t i = 0; i < m_readers.size(); ++i) {
        if (m_readerContexts[i]->readerId == readerId && m_readers[i]->manufacturer() == ManufacturerE::virtual_) {
            return m_readers[i].get();
        }
    }
    return nullptr;
}

zyl::ErrorE RFIDManager::setReaderSimulatedState(const InternalId& readerId, RFIDConnectionStateE state) {
    // Held across the change so that a concurrent configure cannot take the reader away;
    // the status callback takes no lock of this manager.
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    RFIDReaderBase* reader = _findVirtualReader(readerId);
    if (reader == nullptr) {
        return zyl::ErrorE::NotFound;
    }
    if (reader->state() != state) {
        LOG_INFO("[VirtualRFID] Connection state changed to {}",
                 state == RFIDConnectionStateE::Online ? "Online" : "Offline");
        reader->setState(state);
        reader->notifyStatus(state);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE RFIDManager::simulateScan(const InternalId& readerId, const zyl::String& uid, bool lifted,
                                      CardResult* result) {
    std::shared_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    RFIDReaderBase* reader = nullptr;
    ReaderCallbackContext* context = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        reader = _findVirtualReader(readerId);
        for (size_t i = 0; reader != nullptr && i < m_readers.size(); ++i) {
            if (m_readers[i].get() == reader) context = m_readerContexts[i].get();
        }
    }
    if (reader == nullptr) {
        return zyl::ErrorE::NotFound;
    }
    auto* simulated = static_cast<zyl::driver::rfid::VirtualRFIDReader*>(reader);
    CardResult* const outer = s_cardResult;
    s_cardResult = result;
    const bool scanned = simulated->simulateScan(uid);
    s_cardResult = outer;
    if (lifted && context != nullptr) context->released();
    return scanned ? zyl::ErrorE::Ok : zyl::ErrorE::InvalidState;
}

zyl::ErrorE RFIDManager::withTwn4Reader(const InternalId& readerId,
                                        const std::function<void(zyl::driver::rfid::TWN4Protocol&)>& use) {
    std::shared_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    zyl::driver::rfid::ElatecTWN4_Serial* twn4 = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        bool configured = false;
        for (const RFIDConfig& entry : m_config.readers_config) {
            configured = configured || (entry.internal_id.value() == readerId &&
                                        entry.manufacturer.value() == ManufacturerE::elatec &&
                                        entry.model.value() == ModelE::twn4);
        }
        for (size_t i = 0; configured && twn4 == nullptr && i < m_readers.size(); ++i) {
            if (m_readerContexts[i]->readerId == readerId) {
                twn4 = dynamic_cast<zyl::driver::rfid::ElatecTWN4_Serial*>(m_readers[i].get());
            }
        }
    }
    if (twn4 == nullptr) {
        return zyl::ErrorE::NotFound;
    }
    use(twn4->protocol());
    return zyl::ErrorE::Ok;
}

void RFIDManager::_statusCallback(RFIDConnectionStateE state, void* ctx) {
    auto* context = static_cast<ReaderCallbackContext*>(ctx);
    if (context == nullptr || context->manager == nullptr) {
        return;
    }
    context->manager->m_eventSource.emit(
        zyl::UniquePtr<zyl::event::EventBase>(new RFIDReaderStatusEvent(context->readerId, state)));
}

void RFIDManager::_cardRemoveCallback(void* ctx) {
    auto* context = static_cast<ReaderCallbackContext*>(ctx);
    if (context == nullptr || context->manager == nullptr) {
        return;
    }
    context->released();
    context->manager->m_eventSource.emit(zyl::UniquePtr<zyl::event::EventBase>(new RFIDCardRemovedEvent()));
}

void RFIDManager::workerTrampoline(const zyl::RunnableBase::Params* params, RFIDManager* manager) {
    if (manager != nullptr) {
        manager->worker(params);
    }
}

void RFIDManager::worker(const zyl::RunnableBase::Params* params) {
    LOG_INFO("RFID Manager started");
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        while (!params->stopRequested.load() && !m_workerStopping) {
            const long waitMs = _closeExpiredCardAddWindow();
            const RFIDCardLoadStatusE status = m_cardLoadStatus;
            m_workerWake.wait_for(m_mutex, std::chrono::milliseconds(waitMs), [&] {
                return m_workerStopping || params->stopRequested.load() || m_cardLoadStatus != status;
            });
        }
    }
    LOG_INFO("RFID Manager stopped");
}

long RFIDManager::_closeExpiredCardAddWindow() {
    // Without an open window there is nothing to do until one opens; the wait is bounded so
    // that a stop through the base class alone is still seen.
    constexpr long kIdleWaitMs = 1000;
    if (m_cardLoadStatus != RFIDCardLoadStatusE::in_progress) {
        return kIdleWaitMs;
    }
    m_cardAddCountdown.check();
    if (m_cardAddCountdown.expired()) {
        m_cardLoadStatus = RFIDCardLoadStatusE::timeout;
        LOG_WARN("RFID card adding timeout expired");
        return kIdleWaitMs;
    }
    // Rounded up, so that the wake-up finds the window expired.
    return (zyl::time::Nanos(m_cardAddCountdown.remaining()).value() + 999999) / 1000000 + 1;
}

}  // namespace kesl::rfid

namespace kesl::rfid {

bool RFIDManager::exchangeAPDU(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& response) {
    std::shared_lock<std::shared_mutex> lifecycle(m_lifecycleMutex);
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    for (const auto& reader : m_readers) {
        auto* twn4 = dynamic_cast<zyl::driver::rfid::ElatecTWN4_Serial*>(reader.get());
        if (twn4 == nullptr) continue;
        return twn4->protocol().exchangeAPDU(apdu, response);
    }
    LOG_ERROR("No Elatec TWN4 reader available for APDU exchange");
    return false;
}

}  // namespace kesl::rfid
