#include "kesl/current_limiter/current_limit_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kesl/current_limiter/current_limiter_strategies.h"
#include "kesl/energymeter/energymeter_events.h"
#include "log/logging.h"

namespace kesl {

namespace {

constexpr size_t kMeasuredPhases = 3;
constexpr float kMinPlausibleVoltage = 100.0f;  // V, exclusive
constexpr float kMaxPlausibleVoltage = 400.0f;  // V, exclusive
constexpr float kNoOcppCap = 100000.0f;

const zyl::String& strategyText(device::ChargingStrategyE strategy) {
    return device::chargingStrategyToString(strategy);
}

}  // namespace

CurrentLimitManager& CurrentLimitManager::instance() {
    static CurrentLimitManager manager;
    static const bool installed = (currentLimiterSlot().install(&manager), true);
    (void)installed;
    return manager;
}

CurrentLimitManager::CurrentLimitManager(zyl::timer::Countdown::Clock clock)
    : m_clock(clock), m_statusTimer(zyl::time::Millis(STATUS_PERIOD_MS), clock) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    _setStrategy(m_userStrategy);
}

CurrentLimitManager::~CurrentLimitManager() {
    currentLimiterSlot().uninstall(this);
    m_running.store(false);
    _wakeEventThread();
    m_thread.join();
    m_receiver.reset();
    m_sharedVars.m_consumers.clear();
    m_strategy.reset();
}

void CurrentLimitManager::_setStrategy(device::ChargingStrategyE strategy) {
    LOG_INFO("[CurrentLimiter] Setting strategy to: {}", strategyText(strategy));
    if (m_strategy && m_strategy->getStrategy() == strategy) {
        LOG_DEBUG("[CurrentLimiter] Strategy already set to: {}", strategyText(strategy));
        return;
    }
    if (m_strategy) {
        m_strategy->_reset();
    }
    m_sharedVars.m_availableI = 0.0f;

    zyl::UniquePtr<CurrentLimiterCommon> created;
    switch (strategy) {
        case device::ChargingStrategyE::normal:
            created = zyl::makeUnique<CurrentLimiterNormal>(&m_privateVars, &m_sharedVars, m_clock);
            break;
        case device::ChargingStrategyE::eco:
            created = zyl::makeUnique<CurrentLimiterEco>(&m_privateVars, &m_sharedVars, m_clock);
            break;
        case device::ChargingStrategyE::boost:
            created = zyl::makeUnique<CurrentLimiterBoost>(&m_privateVars, &m_sharedVars);
            break;
        default:
            if (strategy == COOPERATION_STRATEGY) {
                created = zyl::makeUnique<CurrentLimiterCooperation>(&m_privateVars, &m_sharedVars,
                                                                     m_cooperationLimit);
                break;
            }
            LOG_ERROR("[CurrentLimiter] Unknown strategy: {}", static_cast<uint32_t>(strategy));
            return;
    }
    created->_reset();
    m_strategy = std::move(created);
    m_activeStrategy.store(strategy);
    _updateReportedStrategy();
    LOG_INFO("[CurrentLimiter] Mode set to: {}", strategyText(strategy));
}

void CurrentLimitManager::_updateReportedStrategy() {
    device::ChargingStrategyE reported = m_activeStrategy.load();
    if (reported == COOPERATION_STRATEGY) {
        reported = m_energymeterPresent ? m_savedStrategy : device::ChargingStrategyE::boost;
    }
    m_reportedStrategy.store(reported);
}

void CurrentLimitManager::_eventUpdate() { m_strategy->_eventUpdate(); }

void CurrentLimitManager::_printInfo() {
    const CurrentLimiterPrivateVars& vars = m_privateVars;
    LOG_DEBUG(
        "[CurrentLimiter]\n    User strategy: {}\n    Current strategy: {}\n    MainCB: {}\n    ChrgCB: {}\n"
        "    PhaseCount: {}\n    NominalVoltage: {}\n    MainCBBuffer (relevant non Boost modes only): {}\n"
        "    UserLimit: {}\n    ExternLimit: {}\n    AvailableCurrent: {}\n    AvailablePower: {}\n    "
        "Consumers: {}",
        strategyText(m_userStrategy), strategyText(m_strategy->getStrategy()), vars.m_mainCBIMax,
        vars.m_chrgCBIMax, vars.m_phaseCount, vars.m_nominalVoltage, m_sharedVars.m_mainCBBuffer,
        vars.m_userILimit, vars.m_externILimit, m_sharedVars.m_availableI,
        m_sharedVars.m_availableI * vars.m_nominalVoltage * static_cast<float>(vars.m_phaseCount),
        m_sharedVars.m_consumers.size());
}

void CurrentLimitManager::setStrategy(device::ChargingStrategyE strategy) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_cooperationMode) {
        LOG_INFO("[CurrentLimiter] Strategy change to {} saved (cooperation mode active)",
                 strategyText(strategy));
        m_savedStrategy = strategy;
        _updateReportedStrategy();
        return;
    }
    m_userStrategy = strategy;
    device::ChargingStrategyE used = strategy;
    if (!m_energymeterPresent && strategy != device::ChargingStrategyE::boost) {
        LOG_WARN("[CurrentLimiter] No energy meter configured; forcing Boost strategy instead of {}",
                 strategyText(strategy));
        used = device::ChargingStrategyE::boost;
    }
    _setStrategy(used);
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::setPhaseCount(std::size_t phaseCount) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (phaseCount == 0) {
        LOG_WARN("[CurrentLimiter] setPhaseCount(0) refused; using 1 to avoid zero available power");
        phaseCount = 1;
    }
    m_privateVars.m_phaseCount = phaseCount;
    _eventUpdate();
    _printInfo();
}

unsigned int CurrentLimitManager::phaseCount() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return static_cast<unsigned int>(m_privateVars.m_phaseCount);
}

float CurrentLimitManager::nominalVoltage() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_privateVars.m_nominalVoltage;
}

bool CurrentLimitManager::consumerRegistered(CurrentConsumerBase& consumer) const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_sharedVars.m_consumers.count(&consumer) != 0;
}

void CurrentLimitManager::registerConsumer(CurrentConsumerBase& consumer) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_sharedVars.m_consumers.insert(&consumer);
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::unregisterConsumer(CurrentConsumerBase& consumer) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    consumer.setAvailablePower(0.0f);
    if (m_sharedVars.m_consumers.erase(&consumer) == 0) {
        return;
    }
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::eventUpdate() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    _eventUpdate();
}

void CurrentLimitManager::handleEnergymeterENetMonitorEvent(bool present) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_energymeterPresent = present;
    _updateReportedStrategy();
    if (m_cooperationMode) {
        // The group's allocation stays the limit; the strategy comes back with leaveCooperation().
    } else if (present) {
        _setStrategy(m_userStrategy);
    } else {
        if (m_userStrategy != device::ChargingStrategyE::boost) {
            LOG_WARN(
                "[CurrentLimiter] Energy meter unavailable; running Boost strategy (saved preference: {})",
                strategyText(m_userStrategy));
        }
        _setStrategy(device::ChargingStrategyE::boost);
    }
    _eventUpdate();
}

void CurrentLimitManager::handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_statusTimer.check();
    if (!m_statusTimer.running()) {
        m_statusTimer.expired();
        _printInfo();
        m_statusTimer.reset();
    }

    const zyl::driver::energymeter::Measurement& measurement = ev.status.measurement.value();
    const size_t phases =
        static_cast<size_t>(std::min<uint64_t>(m_privateVars.m_phaseCount, kMeasuredPhases));
    float voltageSum = 0.0f;
    size_t voltageCount = 0;
    for (size_t i = 0; i < phases; ++i) {
        const float voltage = measurement.lines[i].voltage;
        if (voltage > kMinPlausibleVoltage && voltage < kMaxPlausibleVoltage) {
            voltageSum += voltage;
            ++voltageCount;
        }
    }
    if (voltageCount > 0) {
        m_privateVars.m_nominalVoltage = voltageSum / static_cast<float>(voltageCount);
    }

    const device::ChargingStrategyE active = m_strategy->getStrategy();
    if (active == device::ChargingStrategyE::boost) {
        if (ev.online() || !ev.config.pause_charging_on_connection_loss.value()) {
            _eventUpdate();
        } else {
            m_sharedVars.m_availableI = 0.0f;
            LOG_WARN(
                "[CurrentLimiterBoost] Energy meter offline, pausing charging "
                "(pauseChargingOnConnectionLoss=true)");
            m_strategy->distributeAvailableCurrent();
        }
    } else if (auto* managed = dynamic_cast<CurrentLimiterManaged*>(m_strategy.get())) {
        managed->handleEnergymeterStatusUpdateEvent(ev);
    }
}

void CurrentLimitManager::_setLimit(float CurrentLimiterPrivateVars::*limit, float value) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_privateVars.*limit = value;
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::setChrgCBIMax(float amperes) {
    _setLimit(&CurrentLimiterPrivateVars::m_chrgCBIMax, amperes);
}

void CurrentLimitManager::setMainCBIMax(float amperes) {
    _setLimit(&CurrentLimiterPrivateVars::m_mainCBIMax, amperes);
}

void CurrentLimitManager::setNominalVoltage(float volts) {
    _setLimit(&CurrentLimiterPrivateVars::m_nominalVoltage, volts);
}

void CurrentLimitManager::setUserILimit(float amperes) {
    _setLimit(&CurrentLimiterPrivateVars::m_userILimit, amperes);
}

void CurrentLimitManager::setExternILimit(float amperes) {
    _setLimit(&CurrentLimiterPrivateVars::m_externILimit, amperes);
}

void CurrentLimitManager::setExternPowerLimit(float watts) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const float phases = static_cast<float>(std::max<uint64_t>(m_privateVars.m_phaseCount, 1));
    m_privateVars.m_externILimit = watts / (phases * m_privateVars.m_nominalVoltage);
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::setOcppILimit(float amperes) {
    _setLimit(&CurrentLimiterPrivateVars::m_ocppILimit, amperes);
}

void CurrentLimitManager::clearOcppILimit() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_privateVars.m_ocppILimit = kNoOcppCap;
    _eventUpdate();
}

void CurrentLimitManager::setCooperationMode(bool active) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_cooperationMode = active;
}

void CurrentLimitManager::setCooperationLimit(const zyl::Optional<float>& amperes) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_cooperationLimit = amperes;
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::enterCooperation(float amperes) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!m_cooperationMode) {
        m_savedStrategy = m_userStrategy;
        m_cooperationMode = true;
        _updateReportedStrategy();
        LOG_INFO("[CurrentLimiter] Cooperation mode on (saved strategy: {})", strategyText(m_savedStrategy));
    }
    m_cooperationLimit = amperes;
    if (!m_strategy || m_strategy->getStrategy() != COOPERATION_STRATEGY) _setStrategy(COOPERATION_STRATEGY);
    _eventUpdate();
    _printInfo();
}

void CurrentLimitManager::leaveCooperation() {
    device::ChargingStrategyE saved;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        if (!m_cooperationMode) return;
        m_cooperationMode = false;
        m_cooperationLimit = zyl::Optional<float>();
        saved = m_savedStrategy;
        LOG_INFO("[CurrentLimiter] Cooperation mode off, back to {}", strategyText(saved));
    }
    setStrategy(saved);
}

float CurrentLimitManager::drawnCurrent() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const float perAmpere = m_privateVars.m_nominalVoltage * static_cast<float>(m_privateVars.m_phaseCount);
    if (perAmpere <= 0.0f) return 0.0f;
    float watts = 0.0f;
    for (CurrentConsumerBase* consumer : m_sharedVars.m_consumers) {
        watts += std::min(consumer->getRequestedPower(), consumer->getAvailablePower());
    }
    return watts / perAmpere;
}

CurrentLimitManager::Snapshot CurrentLimitManager::snapshot() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    Snapshot out;
    out.userStrategy = m_userStrategy;
    out.savedStrategy = m_savedStrategy;
    out.activeStrategy = m_strategy->getStrategy();
    out.energymeterPresent = m_energymeterPresent;
    out.cooperationMode = m_cooperationMode;
    out.cooperationLimit = m_cooperationLimit;
    out.limits = m_privateVars;
    out.availableI = m_sharedVars.m_availableI;
    out.mainCBBuffer = m_sharedVars.m_mainCBBuffer;
    out.consumerCount = m_sharedVars.m_consumers.size();
    return out;
}

void CurrentLimitManager::installEventReceiver(zyl::UniquePtr<zyl::event::EventReceiver> receiver) {
    zyl::UniquePtr<zyl::event::EventReceiver> previous;
    if (receiver) {
        receiver->setOnPush([this] { _wakeEventThread(); });
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        previous = std::move(m_receiver);
        m_receiver = std::move(receiver);
    }
}

void CurrentLimitManager::startEventThread() {
    if (m_running.exchange(true)) {
        return;
    }
    m_thread = zyl::Thread(std::thread([this] { eventLoop(); }), "CurrentLimiter");
    LOG_INFO("[CurrentLimiter] Event processing thread started");
}

void CurrentLimitManager::stopEventThread() {
    m_running.store(false);
    _wakeEventThread();
    m_thread.join();
}

void CurrentLimitManager::_wakeEventThread() {
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakePending = true;
    m_wake.notify_all();
}

zyl::Optional<zyl::UniquePtr<zyl::event::EventBase>> CurrentLimitManager::takeEvent() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!m_receiver) {
        return {};
    }
    return m_receiver->receive();
}

void CurrentLimitManager::eventLoop() {
    while (m_running.load()) {
        bool handled = false;
        while (m_running.load()) {
            zyl::Optional<zyl::UniquePtr<zyl::event::EventBase>> event = takeEvent();
            if (!event.hasValue() || !*event) {
                break;
            }
            handled = true;
            zyl::event::EventBase& base = **event;
            if (base.id() == EnergymeterStatusEvent::ID) {
                if (auto* status = dynamic_cast<EnergymeterStatusEvent*>(&base)) {
                    const EnergymeterGet meter = status->meter();
                    handleEnergymeterStatusUpdateEvent(meter);
                }
            } else if (base.id() == EnergymeterENetEvent::ID) {
                if (auto* enet = dynamic_cast<EnergymeterENetEvent*>(&base)) {
                    handleEnergymeterENetMonitorEvent(enet->enetMonitorPresent());
                }
            }
        }
        if (!handled) {
            // Bounded, so that a receiver installed without the hook is still drained.
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(IDLE_WAIT_MS),
                            [this] { return m_wakePending || !m_running.load(); });
            m_wakePending = false;
        }
    }
}

}  // namespace kesl
