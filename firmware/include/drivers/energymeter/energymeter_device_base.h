#pragma once

#include <vector>

#include "drivers/energymeter/energymeter_types.h"
#include "zyl/error.h"
#include "zyl/string.h"

namespace zyl::driver::energymeter {

// Base of every meter driver. The creator calls, in this order: the constructor, setArg,
// setStatusUpdateCb, configureHardwareCustom; later deinitHardwareCustom and the destructor.
// The callback runs on the thread that reads the meter, never on the caller's.
class EnergymeterDeviceBase {
public:
    virtual ~EnergymeterDeviceBase() = default;
    EnergymeterDeviceBase(const EnergymeterDeviceBase&) = delete;
    EnergymeterDeviceBase& operator=(const EnergymeterDeviceBase&) = delete;

    // Starts whatever the driver runs by itself.
    virtual zyl::ErrorE configureHardwareCustom() = 0;
    virtual void deinitHardwareCustom() = 0;
    virtual bool isSimulator() const { return false; }
    virtual zyl::String getScenario() const { return "none"; }
    virtual void setScenario(const zyl::String& /*name*/) {}

    // Preconditions: not null.
    void setArg(void* arg);
    void setStatusUpdateCb(StatusUpdateCb cb);

    ManufacturerE getManufacturer() const { return m_manufacturer; }
    ModelE getModel() const { return m_model; }
    UsageE getUsage() const { return m_usage; }
    PhaseE getPhase() const { return m_phase; }
    ConnectionTypeE getConnectionType() const { return m_connectionType; }
    ConnectionStateE getConnectionState() const { return m_connectionState; }

protected:
    EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phase,
                          ConnectionTypeE connectionType, ConnectionStateE state = ConnectionStateE::Offline);

    // Calls the callback, when one is set.
    void report(const Measurement& measurement, ConnectionStateE state) const;

    ManufacturerE m_manufacturer;
    ModelE m_model;
    UsageE m_usage;
    PhaseE m_phase;
    ConnectionTypeE m_connectionType;
    StatusUpdateCb m_statusUpdateCb = nullptr;
    void* m_arg = nullptr;
    ConnectionStateE m_connectionState;
};

// Model bases: the connection types and usages each model supports.
class EastronSDM320CBase : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

class EastronSDM630Base : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

class CarloGavazziEM340Base : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

class NoarkEX9EMSBase : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

class Shelly3EMBase : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

class Shelly3EM63G3Base : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

protected:
    using EnergymeterDeviceBase::EnergymeterDeviceBase;
};

// Pulse drivers: the EVSE power board counts the pulses, so they do no I/O, are online from
// construction and never call back.
class EastronSDM320C_PulseEVSE final : public EastronSDM320CBase {
public:
    explicit EastronSDM320C_PulseEVSE(UsageE usage);
    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class EastronSDM630_PulseEVSE final : public EastronSDM630Base {
public:
    explicit EastronSDM630_PulseEVSE(UsageE usage);
    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class CarloGavazziEM340_PulseEVSE final : public CarloGavazziEM340Base {
public:
    explicit CarloGavazziEM340_PulseEVSE(UsageE usage);
    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class NoarkEX9EMS_PulseEVSE final : public NoarkEX9EMSBase {
public:
    explicit NoarkEX9EMS_PulseEVSE(UsageE usage);
    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}

    uint32_t m_s0Rate = 10000;  // pulses per kWh
};

}  // namespace zyl::driver::energymeter
