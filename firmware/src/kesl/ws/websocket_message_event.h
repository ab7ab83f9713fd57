#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "kesl/event/event_base.h"

namespace kesl::ws {

// One message a local websocket client sent, parsed as JSON. Messages are queued, not
// merged: the event keeps duplicates.
class WebsocketMessageEvent : public zyl::event::SerializableEventBase {
public:
    static constexpr uint32_t ID = 30;

    explicit WebsocketMessageEvent(nlohmann::json document)
        : SerializableEventBase(ID, 1, 0), m_document(std::move(document)) {}

    zyl::UniquePtr<zyl::event::EventBase> clone() const override {
        return zyl::UniquePtr<zyl::event::EventBase>(new WebsocketMessageEvent(*this));
    }
    nlohmann::json serialize() const override { return m_document; }
    const nlohmann::json& getJSON() const { return m_document; }

private:
    WebsocketMessageEvent(const WebsocketMessageEvent&) = default;

    nlohmann::json m_document;
};

}  // namespace kesl::ws
