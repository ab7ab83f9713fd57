#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/energymeter/energymeter_config.h"
#include "kesl/event/event_base.h"

namespace kesl {

// The snapshot of one meter report, for the current limiter.
class EnergymeterStatusEvent : public zyl::event::SerializableEventBase {
public:
    static constexpr uint32_t ID = 50;

    explicit EnergymeterStatusEvent(const EnergymeterGet& meter)
        : SerializableEventBase(ID, 0, 0), m_meter(meter) {}

    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // JSON null: the event does not go to websocket clients.
    nlohmann::json serialize() const override;

    const EnergymeterGet& meter() const { return m_meter; }

private:
    EnergymeterGet m_meter;
};

// Sent by every apply of a meter list: whether an enabled meter of the site's grid connection
// (usage enet_monitor) exists.
class EnergymeterENetEvent : public zyl::event::EventBase {
public:
    static constexpr uint32_t ID = 51;

    explicit EnergymeterENetEvent(bool enetMonitorPresent)
        : EventBase(ID, 0, 0), m_present(enetMonitorPresent) {}

    zyl::UniquePtr<zyl::event::EventBase> clone() const override;

    bool enetMonitorPresent() const { return m_present; }

private:
    bool m_present;
};

}  // namespace kesl
