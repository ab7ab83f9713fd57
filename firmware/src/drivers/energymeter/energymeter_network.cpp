#include "drivers/energymeter/energymeter_network.h"

#include <httplib.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "kesl/config_safe_load.h"
#include "log/logging.h"
#include "parsers/json.h"
#include "zyl/assert.h"
#include "zyl/math.h"
#include "zyl/thread.h"

namespace zyl::driver::energymeter {
namespace {

constexpr long kLoopPauseMs = 100;
constexpr int kAttempts = 3;
constexpr long kStopWaitMs = 5000;

using nlohmann::json;

float number(const json& object, const char* key) {
    float out = 0.0f;
    if (!kesl::config::readNumber(object.at(key), out)) {
        throw std::runtime_error(std::string("\"") + key + "\" is not a number in range");
    }
    return out;
}

// The device's answer; text that is not JSON, or nests too deeply, throws.
json parseReply(const std::string& body) {
    json reply;
    if (zyl::parser::JSON_parse(body, reply) != zyl::ErrorE::Ok) {
        throw std::runtime_error("the answer is not JSON");
    }
    return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// EnergymeterNetworkBase

EnergymeterNetworkBase::EnergymeterNetworkBase(network::NetworkAddress address, zyl::time::Millis period)
    : Runnable("EnergymeterNetworkBase"), m_address(std::move(address)), m_period(period) {}

// The derived driver has stopped the worker already.
EnergymeterNetworkBase::~EnergymeterNetworkBase() {
    if (running()) {
        stop();
    }
}

zyl::ErrorE EnergymeterNetworkBase::startWorker() {
    if (running()) {
        return zyl::ErrorE::UnknownError;
    }
    try {
        tryJoin();
        m_stopping.store(false);
        start(&EnergymeterNetworkBase::worker, this);
    } catch (const std::exception& e) {
        LOG_ERROR("Exception caught: {}", e.what());
        return zyl::ErrorE::UnknownError;
    } catch (...) {
        LOG_ERROR("Unknown exception caught");
        return zyl::ErrorE::UnknownError;
    }
    return zyl::ErrorE::Ok;
}

void EnergymeterNetworkBase::setAbort(zyl::Function<void()> abort) {
    std::lock_guard<std::mutex> lock(m_abortMutex);
    m_abort = std::move(abort);
}

void EnergymeterNetworkBase::stop() {
    m_stopping.store(true);
    {
        std::lock_guard<std::mutex> lock(m_abortMutex);
        if (m_abort) {
            m_abort();
        }
    }
    // The time-outs bound every attempt, so this ends; the driver must not go before it does.
    while (!waitForStop(kStopWaitMs)) {
        LOG_WARN("EnergymeterNetwork worker still busy, waiting for it to end");
    }
    RunnableBase::stop();
}

void EnergymeterNetworkBase::worker(const zyl::RunnableBase::Params* params, EnergymeterNetworkBase* self) {
    ZYL_ASSERT(params != nullptr);
    ZYL_ASSERT(self != nullptr);
    LOG_INFO("EnergymeterNetwork worker started.");
    self->m_period.reset();
    while (!params->stopRequested.load() && !self->m_stopping.load()) {
        self->m_period.check();
        if (self->m_period.expired()) {
            const zyl::ErrorE result = self->update();
            const bool ok = result == zyl::ErrorE::Ok;
            if (self->m_online && !ok) {
                LOG_WARN("Energymeter OFFLINE");
            } else if (!self->m_online && ok) {
                LOG_INFO("Energymeter ONLINE");
            }
            self->m_online = ok;
            self->m_period.reset();
        }
        zyl::thread::sleepFor(kLoopPauseMs);
    }
}

bool EnergymeterNetworkBase::httpGet(const char* path, const char* prefix, std::string& body) {
    httplib::Client client(m_address.getIPStr().c_str(), m_address.getPort());
    client.set_connection_timeout(kConnectTimeoutSec, 0);
    client.set_write_timeout(kWriteTimeoutSec, 0);
    client.set_read_timeout(kReadTimeoutSec, 0);
    // The client is reachable by stop() only while it exists.
    struct AbortScope {
        EnergymeterNetworkBase& self;
        ~AbortScope() { self.setAbort(zyl::Function<void()>()); }
    } scope{*this};
    httplib::Client* raw = &client;
    setAbort(zyl::Function<void()>([raw] { raw->stop(); }));
    for (int attempt = 1; attempt <= kAttempts && !stopRequested(); ++attempt) {
        httplib::Result result = client.Get(path);
        if (result) {
            body = result->body;
            return true;
        }
        LOG_DEBUG("{}: HTTP request retry {}/3", prefix, attempt);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Shelly 3EM

Shelly3EM_Network::Shelly3EM_Network(UsageE usage, network::NetworkAddress address, zyl::time::Millis period)
    : Shelly3EMBase(ManufacturerE::shelly, ModelE::shelly_3em, usage, PhaseE::ThreePhase,
                    ConnectionTypeE::ip),
      EnergymeterNetworkBase(std::move(address), period) {}

Shelly3EM_Network::~Shelly3EM_Network() { deinitHardwareCustom(); }

zyl::ErrorE Shelly3EM_Network::configureHardwareCustom() { return startWorker(); }

void Shelly3EM_Network::deinitHardwareCustom() {
    if (running()) {
        stop();
    }
}

zyl::ErrorE Shelly3EM_Network::update() {
    const Measurement zero;
    std::string body;
    bool received = false;
    try {
        received = httpGet("/status", "Shelly 3EM", body);
        if (!received) {
            if (stopRequested()) {
                return zyl::ErrorE::ConnectionError;
            }
            LOG_WARN("Shelly 3EM: no response from device");
            report(zero, ConnectionStateE::Offline);
            return zyl::ErrorE::ConnectionError;
        }
        const json reply = parseReply(body);
        const json& meters = reply.at("emeters");
        if (!meters.is_array() || meters.size() != 3) {
            throw std::runtime_error("\"emeters\" does not hold three entries");
        }
        Measurement m;
        for (size_t i = 0; i < 3; ++i) {
            m.lines[i].current = number(meters.at(i), "current");
            m.lines[i].voltage = number(meters.at(i), "voltage");
            m.lines[i].powerFactor = number(meters.at(i), "pf");
        }
        m.totalPower = number(reply, "total_power");
        for (size_t i = 0; i < 3; ++i) {
            LOG_TRACE("Shelly measurement L{} - I: {} U: {} f: {} pf: {}", i + 1, m.lines[i].current,
                      m.lines[i].voltage, 0, m.lines[i].powerFactor);
        }
        report(m, ConnectionStateE::Online);
        return zyl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_ERROR("Shelly 3EM: parse exception: {}", e.what());
        if (received) {
            LOG_DEBUG("Response body: {}", body);
        }
    } catch (...) {
        LOG_ERROR("Shelly 3EM: unknown exception caught");
    }
    report(zero, ConnectionStateE::Offline);
    return zyl::ErrorE::FormatError;
}

// ---------------------------------------------------------------------------
// Shelly 3EM-63 G3

Shelly3EM633G_Network::Shelly3EM633G_Network(UsageE usage, network::NetworkAddress address,
                                             zyl::time::Millis period)
    : Shelly3EM63G3Base(ManufacturerE::shelly, ModelE::shelly_3em_63_g3, usage, PhaseE::ThreePhase,
                        ConnectionTypeE::ip),
      EnergymeterNetworkBase(std::move(address), period) {}

Shelly3EM633G_Network::~Shelly3EM633G_Network() { deinitHardwareCustom(); }

zyl::ErrorE Shelly3EM633G_Network::configureHardwareCustom() { return startWorker(); }

void Shelly3EM633G_Network::deinitHardwareCustom() {
    if (running()) {
        stop();
    }
}

zyl::ErrorE Shelly3EM633G_Network::update() {
    const Measurement zero;
    std::string body;
    bool received = false;
    try {
        received = httpGet("/rpc/EM.GetStatus?id=0", "Shelly 3EM G3", body);
        if (!received) {
            if (stopRequested()) {
                return zyl::ErrorE::ConnectionError;
            }
            LOG_WARN("Shelly 3EM G3: no response from device");
            report(zero, ConnectionStateE::Offline);
            return zyl::ErrorE::ConnectionError;
        }
        const json reply = parseReply(body);
        Measurement m;
        const char* const phases[] = {"a", "b", "c"};
        for (size_t i = 0; i < 3; ++i) {
            const std::string p = phases[i];
            m.lines[i].current = number(reply, (p + "_current").c_str());
            m.lines[i].voltage = number(reply, (p + "_voltage").c_str());
            const float pf = number(reply, (p + "_pf").c_str());
            const float activePower = number(reply, (p + "_act_power").c_str());
            m.lines[i].powerFactor = pf * zyl::math::sign<float>(activePower);
            m.lines[i].frequency = number(reply, (p + "_freq").c_str());
        }
        m.totalPower = number(reply, "total_aprt_power");
        LOG_TRACE(
            "Shelly measurement L1, L2, L3 ->\n  I: {}, {}, {}\n  U: {}, {}, {}\n  f: {}, {}, {}\n  pf: {}, "
            "{}, {}\n  P: {} VA",
            m.lines[0].current, m.lines[1].current, m.lines[2].current, m.lines[0].voltage,
            m.lines[1].voltage, m.lines[2].voltage, m.lines[0].frequency, m.lines[1].frequency,
            m.lines[2].frequency, m.lines[0].powerFactor, m.lines[1].powerFactor, m.lines[2].powerFactor,
            m.totalPower);
        report(m, ConnectionStateE::Online);
        return zyl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_ERROR("Shelly 3EM G3: parse exception: {}", e.what());
        if (received) {
            LOG_DEBUG("Response body: {}", body);
        }
    } catch (...) {
        LOG_ERROR("Shelly 3EM G3: unknown exception caught");
    }
    report(zero, ConnectionStateE::Offline);
    return zyl::ErrorE::FormatError;
}

}  // namespace zyl::driver::energymeter
