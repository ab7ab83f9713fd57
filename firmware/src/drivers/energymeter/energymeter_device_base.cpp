#include "drivers/energymeter/energymeter_device_base.h"

#include "zyl/assert.h"

namespace zyl::driver::energymeter {

EnergymeterDeviceBase::EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage,
                                             PhaseE phase, ConnectionTypeE connectionType,
                                             ConnectionStateE state)
    : m_manufacturer(manufacturer),
      m_model(model),
      m_usage(usage),
      m_phase(phase),
      m_connectionType(connectionType),
      m_connectionState(state) {}

void EnergymeterDeviceBase::setArg(void* arg) {
    ZYL_ASSERT(arg != nullptr);
    m_arg = arg;
}

void EnergymeterDeviceBase::setStatusUpdateCb(StatusUpdateCb cb) {
    ZYL_ASSERT(cb != nullptr);
    m_statusUpdateCb = cb;
}

void EnergymeterDeviceBase::report(const Measurement& measurement, ConnectionStateE state) const {
    if (m_statusUpdateCb != nullptr) {
        m_statusUpdateCb(measurement, state, m_arg);
    }
}

namespace {
using CT = ConnectionTypeE;
using U = UsageE;
}  // namespace

const std::vector<ConnectionTypeE> EastronSDM320CBase::m_connectionTypeList = {CT::modbus_rtu_rs485,
                                                                               CT::pulse_evse};
const std::vector<UsageE> EastronSDM320CBase::m_usageList = {U::enet_monitor, U::evse_monitor};
const std::vector<ConnectionTypeE> EastronSDM630Base::m_connectionTypeList = {CT::modbus_rtu_rs485,
                                                                              CT::pulse_evse};
const std::vector<UsageE> EastronSDM630Base::m_usageList = {U::enet_monitor, U::evse_monitor};
const std::vector<ConnectionTypeE> CarloGavazziEM340Base::m_connectionTypeList = {CT::modbus_rtu_rs485,
                                                                                  CT::pulse_evse};
const std::vector<UsageE> CarloGavazziEM340Base::m_usageList = {U::enet_monitor, U::evse_monitor};
const std::vector<ConnectionTypeE> NoarkEX9EMSBase::m_connectionTypeList = {CT::modbus_rtu_rs485,
                                                                            CT::pulse_evse};
const std::vector<UsageE> NoarkEX9EMSBase::m_usageList = {U::enet_monitor, U::evse_monitor};
const std::vector<ConnectionTypeE> Shelly3EMBase::m_connectionTypeList = {CT::ip};
const std::vector<UsageE> Shelly3EMBase::m_usageList = {U::enet_monitor};
const std::vector<ConnectionTypeE> Shelly3EM63G3Base::m_connectionTypeList = {CT::ip};
const std::vector<UsageE> Shelly3EM63G3Base::m_usageList = {U::enet_monitor};

EastronSDM320C_PulseEVSE::EastronSDM320C_PulseEVSE(UsageE usage)
    : EastronSDM320CBase(ManufacturerE::eastron, ModelE::sdm320c, usage, PhaseE::OnePhase, CT::pulse_evse,
                         ConnectionStateE::Online) {}

EastronSDM630_PulseEVSE::EastronSDM630_PulseEVSE(UsageE usage)
    : EastronSDM630Base(ManufacturerE::eastron, ModelE::sdm630, usage, PhaseE::ThreePhase, CT::pulse_evse,
                        ConnectionStateE::Online) {}

CarloGavazziEM340_PulseEVSE::CarloGavazziEM340_PulseEVSE(UsageE usage)
    : CarloGavazziEM340Base(ManufacturerE::carlo_gavazzi, ModelE::em340, usage, PhaseE::ThreePhase,
                            CT::pulse_evse, ConnectionStateE::Online) {}

NoarkEX9EMS_PulseEVSE::NoarkEX9EMS_PulseEVSE(UsageE usage)
    : NoarkEX9EMSBase(ManufacturerE::noark, ModelE::ex9ems, usage, PhaseE::ThreePhase, CT::pulse_evse,
                      ConnectionStateE::Online) {}

}  // namespace zyl::driver::energymeter
