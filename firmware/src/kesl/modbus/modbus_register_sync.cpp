// The register map's sync and apply steps of the Modbus-TCP server.

#include <algorithm>
#include <cstring>
#include <vector>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/modbus/modbus_tcp_context.h"
#include "log/logging.h"

namespace kesl::modbus {

using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;

// Sits outside the unnamed namespace because the context header forward-declares it for
// syncDeviceRegister. Collecting the values once lets the rows of one pass agree with each other,
// for example the available power and the external limit.
struct DeviceSources {
    kesl::DeviceGet device;
    kesl::CurrentLimiterPrivateVars limits;
    size_t connectorCount = 0;
};

namespace {

constexpr AuthorizedByE kSource = AuthorizedByE::modbus;

// A phase count of 0 is treated as 1, so the power products below do not collapse to zero while
// the count is unset.
float phases(const kesl::CurrentLimiterPrivateVars& limits) {
    return static_cast<float>(std::max<uint64_t>(limits.m_phaseCount, 1));
}

// The value a device row publishes.
double deviceValue(uint16_t id, const DeviceSources& s) {
    const kesl::DeviceConfig& config = s.device.config;
    const kesl::CurrentLimiterPrivateVars& l = s.limits;
    switch (id) {
        case kMainCbCurrentMax:
            return config.main_circuit_breaker_current_max.value();
        case kChargerCbCurrentMax:
            return config.charger_circuit_breaker_current_max.value();
        case kInputPhaseCount:
            return config.input_phase_count.value();
        case kAutoAuthorize:
            return config.auto_authorize.value() ? 1 : 0;
        case kChargingPowerMaxUser:
            return config.charging_power_user_max_w.value();
        case kAvailablePower: {
            // The tightest of the four current limits decides. With limits of 32, 20, 16 and 25 A
            // at 230 V on three phases, the row publishes 16 * 230 * 3 = 11040 W.
            const float amperes = std::min(std::min(l.m_mainCBIMax, l.m_chrgCBIMax),
                                           std::min(l.m_userILimit, l.m_externILimit));
            return amperes * l.m_nominalVoltage * phases(l);
        }
        case kChargingStrategy:
            return static_cast<double>(config.charging_strategy.value());
        case kDeviceStatus:
            return static_cast<double>(s.device.status.state.value());
        case kRuntimeSeconds:
            return static_cast<double>(zyl::time::Sec(s.device.status.runtime.value()).value());
        case kConnectorCount:
            return static_cast<double>(s.connectorCount);
        case kExternPowerLimitHolding:
            // The limiter holds this limit as a current, while the master reads and writes it as
            // power, so it is converted back to watts with the same voltage and phase count as the
            // available power.
            return l.m_externILimit * l.m_nominalVoltage * phases(l);
    }
    // Ids without a case above publish 0. Rows that must keep their content are therefore filtered
    // out in syncDeviceRegister before this function is called.
    return 0;
}

// The value a charge-point row publishes.
double evseValue(uint16_t id, const kesl::cp::general::GeneralStatus& st) {
    switch (id) {
        // The id's 32 bits as a signed value, so that the register pair carries them unchanged.
        case kInternalId:
            return static_cast<int32_t>(st.internal_id.value().value());
        case kConnectorId:
            return st.connector_id.value();
        case kCurrentFlow:
            return static_cast<double>(st.current_flow.value());
        case kConnectionState:
            return static_cast<double>(st.connection_state.value());
        case kVehicleState:
            return static_cast<double>(st.vehicle_state.value());
        case kChargingState:
            return chargingStateStringToWire(st.charging_state.value().c_str());
        case kCharging:
            return st.charging.value() ? 1 : 0;
        case kAuthorized:
            return st.authorized.value() ? 1 : 0;
        case kAuthorizedBy:
            return static_cast<double>(st.authorized_by.value());
        case kChargingPowerMax:
            return st.charging_power_max.value();
        case kActivePower:
            return st.active_power.value();
        case kVoltagePhase1:
            return st.voltage_l1.value();
        case kVoltagePhase2:
            return st.voltage_l2.value();
        case kVoltagePhase3:
            return st.voltage_l3.value();
        case kCurrentPhase1:
            return st.current_l1.value();
        case kCurrentPhase2:
            return st.current_l2.value();
        case kCurrentPhase3:
            return st.current_l3.value();
        case kSessionEnergy:
            return st.session_energy.value();
        case kLastSessionEnergy:
            return st.last_session_energy.value();
        case kOverallEnergy:
            return st.overall_energy.value();
        // Truncated in single precision: 24.56 % reads 245.
        case kBatterySocX10:
            return static_cast<float>(st.battery_soc.value() * 10.0f);
        case kTemperatureInner:
            return st.temperature_inner.value();
        case kTemperatureAmbient:
            return st.temperature_ambient.value();
    }
    // The charge-point status carries no mains frequency.
    return 0;
}

// Blocks are assigned by position in the manager's id list, not by id or connector number:
// position 0 starts at the base address and position 2 two segment sizes further on.
uint16_t blockStart(size_t position) {
    return static_cast<uint16_t>(kEvseBaseAddr + kEvseSegmentSz * position);
}

}  // namespace

void ModbusTCPService::ModbusTCPContext::publish(const RegisterDescriptor& row, uint16_t address,
                                                 double value) {
    // Holding and input registers are separate tables, so the same address can exist in both; the
    // row's kind selects the table in the live mapping and in the shadow alike.
    const bool holding = row.kind == RegisterKind::holding;
    uint16_t* live = holding ? m_mapping->tab_registers : m_mapping->tab_input_registers;
    uint16_t* shadow = holding ? m_shadow->tab_registers : m_shadow->tab_input_registers;
    switch (row.type) {
        case DataType::f32:
            floatToUInt16Reg(live, address, static_cast<float>(value));
            break;
        case DataType::i32:
            writeI32(live, address, value);
            break;
        default:
            live[address] = toU16Reg(value);
            break;
    }
    // Keeping the shadow equal to what was just published is what lets applyDeviceWrite recognise
    // a master's write as a difference. Without this copy, a published value would look like a
    // command.
    std::memcpy(shadow + address, live + address, sizeof(uint16_t) * row.width);
}

void ModbusTCPService::ModbusTCPContext::sync() {
    // Gathered before the first row is written, so the managers are asked once per pass and not
    // once per register.
    DeviceSources sources;
    sources.device = kesl::DeviceManager::instance().deviceGet();
    sources.limits = kesl::CurrentLimitManager::instance().snapshot().limits;
    sources.connectorCount = GeneralCPManager::instance().getIds().size();
    for (const RegisterDescriptor& row : kDeviceRegisters) syncDeviceRegister(row, sources);
    syncEVSE();
}

void ModbusTCPService::ModbusTCPContext::syncDeviceRegister(const RegisterDescriptor& row,
                                                            const DeviceSources& sources) {
    if (!m_mapping) return;
    switch (row.id) {
        case kDeviceAuthorizeByConnectorId:
        case kDeviceDeauthorizeByConnectorId:
            // Left as the master or the apply step left them.
            return;
        // deviceValue has no case for this id and would publish 0, wiping the result before the
        // master could read it. Only the shadow is brought up to date here, because
        // setLastApplyResult writes the live table alone.
        case kLastApplyResult:
            // Written only by the apply step.
            std::memcpy(m_shadow->tab_input_registers + row.address,
                        m_mapping->tab_input_registers + row.address, sizeof(uint16_t) * row.width);
            return;
        default:
            publish(row, row.address, deviceValue(row.id, sources));
            return;
    }
}

void ModbusTCPService::ModbusTCPContext::syncEVSE() {
    if (!m_mapping) return;
    GeneralCPManager& manager = GeneralCPManager::instance();
    const std::vector<InternalId> ids = manager.getIds();
    // Bounded by the number of blocks as well, so charge points beyond kMaxEvseBlocks get no
    // registers and nothing is written past the last block.
    for (size_t n = 0; n < ids.size() && n < kMaxEvseBlocks; ++n) {
        kesl::cp::general::GeneralStatus status;
        // A charge point whose status cannot be read keeps its block for this pass.
        if (manager.userGetStatus(ids[n], status) != zyl::ErrorE::Ok) continue;
        // The number the connector commands address, not the configured one: a duplicate or
        // out-of-range configured id is renumbered in the connector map.
        status.connector_id.set(manager.connectorIdOf(ids[n]));
        for (const RegisterDescriptor& row : kEvseRegisters) syncEvseRegister(row, blockStart(n), status);
    }
}

void ModbusTCPService::ModbusTCPContext::syncEvseRegister(const RegisterDescriptor& row, uint16_t start,
                                                          const kesl::cp::general::GeneralStatus& status) {
    // The holding rows of a block are command flags owned by the master and by applyEvseWrite;
    // publishing them would overwrite a flag with a status value.
    if (row.kind != RegisterKind::input) return;
    // Row addresses are relative to the block, so one table of rows serves all the charge points.
    publish(row, static_cast<uint16_t>(start + row.address), evseValue(row.id, status));
}

// There is one result for the whole map. When a pass carries out several commands, the last one
// leaves its result here.
void ModbusTCPService::ModbusTCPContext::setLastApplyResult(zyl::ErrorE result) {
    writeI32(m_mapping->tab_input_registers, kLastApplyResultAddr, static_cast<double>(result));
}

// Expects to run after update(), when a master's write is in the live table and the shadow still
// holds the values from before it. Device rows are handled first, then the blocks in id-list
// order.
void ModbusTCPService::ModbusTCPContext::apply() {
    if (!m_mapping) return;
    for (const RegisterDescriptor& row : kDeviceRegisters) applyDeviceWrite(row);
    const std::vector<InternalId> ids = GeneralCPManager::instance().getIds();
    for (size_t n = 0; n < ids.size() && n < kMaxEvseBlocks; ++n) {
        for (const RegisterDescriptor& row : kEvseRegisters) applyEvseWrite(row, blockStart(n), ids[n]);
    }
}

void ModbusTCPService::ModbusTCPContext::applyDeviceWrite(const RegisterDescriptor& row) {
    if (!row.writable || row.kind != RegisterKind::holding) return;
    uint16_t* live = m_mapping->tab_registers + row.address;
    uint16_t* shadow = m_shadow->tab_registers + row.address;
    // Only a difference counts as a write. If the power limit reads 11040 and the master writes
    // 11040 again, nothing is applied and the last result stays as it was.
    if (std::memcmp(live, shadow, sizeof(uint16_t) * row.width) == 0) return;

    const uint16_t written = live[0];
    GeneralCPManager& manager = GeneralCPManager::instance();
    zyl::ErrorE result = zyl::ErrorE::Ok;
    switch (row.id) {
        case kExternPowerLimitHolding:
            // The register is taken as whole watts, so a master can ask for 0 to 65535 W in steps
            // of one.
            kesl::CurrentLimitManager::instance().setExternPowerLimit(static_cast<float>(written));
            LOG_INFO("Modbus: external power limit set to {} W", written);
            break;
        case kDeviceAuthorizeByConnectorId:
            result = manager.authorizeByConnectorId(written, generateModbusToken(), kSource);
            LOG_INFO("Modbus: authorize connector {}: {}", written, result);
            break;
        case kDeviceDeauthorizeByConnectorId:
            result = manager.deauthorizeByConnectorId(written, kSource);
            LOG_INFO("Modbus: deauthorize connector {}: {}", written, result);
            break;
        default:
            return;
    }
    // The two connector registers are one-shot commands: clearing both tables lets the same number
    // be sent again. Writing 2 acts on connector 2 and resets the register to 0, so the next 2
    // differs from the shadow once more. The power limit is a lasting value and keeps its
    // register.
    if (row.id != kExternPowerLimitHolding) {
        live[0] = 0;
        shadow[0] = 0;
    }
    // For the power limit this is the initial Ok, since that call's outcome is not captured in
    // result.
    setLastApplyResult(result);
    std::memcpy(shadow, live, sizeof(uint16_t) * row.width);
}

void ModbusTCPService::ModbusTCPContext::applyEvseWrite(const RegisterDescriptor& row, uint16_t start,
                                                        InternalId id) {
    if (!row.writable || row.kind != RegisterKind::holding) return;
    const uint16_t address = static_cast<uint16_t>(start + row.address);
    // No shadow comparison is needed for a flag: any value other than 0 triggers the command, and
    // 0 means idle.
    if (m_mapping->tab_registers[address] == 0) return;

    GeneralCPManager& manager = GeneralCPManager::instance();
    zyl::ErrorE result = zyl::ErrorE::Ok;
    switch (row.id) {
        case kAuthorizeFlag:
            result = manager.authorize(id, generateModbusToken(), kSource);
            LOG_INFO("Modbus: authorize CP {}: {}", id.toString(), result);
            break;
        case kDeauthorizeFlag:
            result = manager.deauthorize(id, kSource);
            LOG_INFO("Modbus: deauthorize CP {}: {}", id.toString(), result);
            break;
        default:
            return;
    }
    // Cleared after a failed command too, so it is not repeated on the next pass. The master finds
    // the error in the last-result register and has to set the flag again to retry.
    m_mapping->tab_registers[address] = 0;
    m_shadow->tab_registers[address] = 0;
    setLastApplyResult(result);
}

}  // namespace kesl::modbus
