#include "kesl/ocpp/ocpp_service_front.h"

#include <string>
#include <utility>

#include "kesl/ocpp/ocpp_service_shell.h"
#include "log/logging.h"

namespace kesl {

using protocol::IProtocolService;
using protocol::ProtocolConnectionStatusE;

OcppServiceFront::OcppServiceFront(const char* name) : m_name(name) {}

OcppServiceFront::~OcppServiceFront() = default;

void OcppServiceFront::setConnectionStateCallback(std::function<void(ProtocolConnectionStatusE)> callback) {
    if (m_shell) m_shell->setConnectionStateCallback(std::move(callback));
}

bool OcppServiceFront::start() {
    if (!m_shell) {
        LOG_ERROR("{} service started before init", m_name);
        return false;
    }
    m_shell->setBeforeTurn(m_beforeTurn);
    m_shell->start();
    return true;
}

void OcppServiceFront::stop() {
    if (m_shell) m_shell->stop();
}

void OcppServiceFront::destroy() {
    stop();
    m_shell = zyl::UniquePtr<OcppServiceShell>();
    LOG_DEBUG("{} service destroyed (impl released)", m_name);
}

void OcppServiceFront::kill() {
    if (m_shell) m_shell->kill();
    destroy();
}

uint64_t OcppServiceFront::clockMoved() { return m_shell ? m_shell->wakeWorker() : 0; }

bool OcppServiceFront::waitTurnTaken(uint64_t wake, std::chrono::milliseconds bound) const {
    return m_shell && m_shell->waitTurnTaken(wake, bound);
}

bool OcppServiceFront::inputsWaiting() const { return m_shell && m_shell->inputsWaiting(); }

bool OcppServiceFront::waitInputsTaken(std::chrono::milliseconds bound) const {
    return !m_shell || m_shell->waitInputsTaken(bound);
}

void OcppServiceFront::setBeforeTurn(std::function<void()> beforeTurn) { m_beforeTurn = std::move(beforeTurn); }

bool OcppServiceFront::running() const { return m_shell && m_shell->running(); }

ProtocolConnectionStatusE OcppServiceFront::connectionStatus() const {
    return m_shell ? m_shell->connectionStatus() : ProtocolConnectionStatusE::Disconnected;
}

uint32_t OcppServiceFront::authorizeIdTag(const zyl::String& idTag, IProtocolService::IdTokenTypeE type) {
    if (!m_shell) return IProtocolService::AUTH_NOT_RUNNING;
    return m_shell->authorizeIdTag(std::string(idTag.c_str(), idTag.length()), type);
}

protocol::CardBinding OcppServiceFront::cardBinding(const zyl::String& idTag) {
    if (!m_shell) return protocol::CardBinding{};
    return m_shell->cardBinding(std::string(idTag.c_str(), idTag.length()));
}

std::string OcppServiceFront::cardRefusal(const zyl::String& idTag, uint32_t chargePoint) {
    if (!m_shell) return std::string();
    return m_shell->cardRefusal(std::string(idTag.c_str(), idTag.length()), chargePoint);
}

}  // namespace kesl
