#include "kesl/auth_timer_manager.h"

#include <algorithm>
#include <string>

#include "kesl/database/kesl_database.h"
#include "kesl/kesl_device/device_port.h"
#include "log/logging.h"

namespace kesl {

zyl::Mutex AuthTimerManager::m_lock;
std::vector<AuthTimer> AuthTimerManager::m_authTimerList;
bool AuthTimerManager::m_timerActiveFlag = false;

namespace {


std::string weekdayText(std::vector<uint32_t> const& days) {
    std::string text;
    for (uint32_t const day : days) {
        text += std::to_string(day);
        text += ' ';
    }
    return text;
}

}  // namespace

zyl::ErrorE AuthTimerManager::loadTimerList() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    std::vector<AuthTimer> rows;
    zyl::ErrorE const result = KESLDatabase::instance().getAuthTimerList(rows);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to get auth timers");
        return result;
    }
    m_authTimerList = std::move(rows);
    return zyl::ErrorE::Ok;
}

void AuthTimerManager::printTimers() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    LOG_INFO("Auth timers:");
    for (AuthTimer const& timer : m_authTimerList) {
        LOG_DEBUG("  Auth timer {} enabled: {} start: {} stop: {} days of week: {}",
                  timer.internal_id.value().toString(), timer.enable.value(),
                  zyl::time::Nanos(timer.start_time).value(), zyl::time::Nanos(timer.stop_time).value(),
                  weekdayText(timer.day_of_week));
    }
}

bool AuthTimerManager::enabled() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    for (AuthTimer const& timer : m_authTimerList) {
        if (timer.enable.value()) {
            return true;
        }
    }
    return false;
}

bool AuthTimerManager::_mayAuthorize(cp::InternalId& outId) {
    outId = cp::InternalId();
    if (m_authTimerList.empty()) {
        if (m_timerActiveFlag) {
            LOG_DEBUG("No timers to check");
            m_timerActiveFlag = false;
        }
        return false;
    }
    zyl::time::DateTime const now;
    for (AuthTimer const& timer : m_authTimerList) {
        if (!timer.active(now)) {
            continue;
        }
        if (!m_timerActiveFlag) {
            LOG_DEBUG("Timer {} is active", timer.internal_id.value().toString());
            m_timerActiveFlag = true;
        }
        outId = timer.internal_id.value();
        return true;
    }
    if (m_timerActiveFlag) {
        LOG_DEBUG("No active timers");
        m_timerActiveFlag = false;
    }
    return false;
}

zyl::ErrorE AuthTimerManager::addAuthTimer(AuthTimer const& timer, cp::InternalId& newId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_authTimerList.size() >= kMaxTimers) {
        LOG_WARN("Auth timer not added: {} timers exist", m_authTimerList.size());
        return zyl::ErrorE::MaximumItemCountReached;
    }
    AuthTimer copy(timer);
    copy.sync_version.set(nextSyncVersion());
    zyl::ErrorE const result = KESLDatabase::instance().addAuthTimer(copy, newId);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to add auth timer");
        return result;
    }
    copy.internal_id.set(newId);
    m_authTimerList.push_back(std::move(copy));
    return result;
}

zyl::ErrorE AuthTimerManager::editAuthTimer(AuthTimer const& timer) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    auto const entry = std::find_if(m_authTimerList.begin(), m_authTimerList.end(), [&timer](AuthTimer const& t) {
        return t.internal_id.value() == timer.internal_id.value();
    });
    if (entry == m_authTimerList.end()) {
        LOG_WARN("Auth timer {} not found", timer.internal_id.value().toString());
        return zyl::ErrorE::NotFound;
    }
    AuthTimer copy(timer);
    copy.sync_version.set(nextSyncVersion());
    zyl::ErrorE const result = KESLDatabase::instance().editAuthTimer(copy);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to edit auth timer");
        return result;
    }
    *entry = copy;
    entry->print();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE AuthTimerManager::deleteAuthTimer(cp::InternalId const& id) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    zyl::ErrorE const result = KESLDatabase::instance().deleteAuthTimer(id);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to delete auth timer");
        return result;
    }
    if (id.value() != 0) {
        addTimerTombstone(id);
    }
    for (auto it = m_authTimerList.begin(); it != m_authTimerList.end(); ++it) {
        if (it->internal_id.value() == id) {
            cp::InternalId::release(id);
            m_authTimerList.erase(it);
            return zyl::ErrorE::Ok;
        }
    }
    LOG_ERROR("Auth timer not found");
    return zyl::ErrorE::Ok;
}

}  // namespace kesl
