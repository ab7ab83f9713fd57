#include "kesl/energymeter/energymeter_events.h"

#include <nlohmann/json.hpp>

namespace kesl {

zyl::UniquePtr<zyl::event::EventBase> EnergymeterStatusEvent::clone() const {
    return zyl::UniquePtr<zyl::event::EventBase>(new EnergymeterStatusEvent(*this));
}

nlohmann::json EnergymeterStatusEvent::serialize() const { return nlohmann::json(); }

zyl::UniquePtr<zyl::event::EventBase> EnergymeterENetEvent::clone() const {
    return zyl::UniquePtr<zyl::event::EventBase>(new EnergymeterENetEvent(*this));
}

}  // namespace kesl
