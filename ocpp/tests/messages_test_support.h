// Test helpers of the message framework: a few OCPP 1.6 records with plain converters, a schema
// registry over the installed schema files, an in-memory request queue, and an RPC link to a
// node central system.
#ifndef OCPP_TESTS_MESSAGES_TEST_SUPPORT_H
#define OCPP_TESTS_MESSAGES_TEST_SUPPORT_H

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ci_string_type.h"
#include "date_time.h"
#include "messages/generic_messages_converter.h"
#include "messages/imessages_validator.h"
#include "messages/irequest_fifo.h"
#include "optional.h"
#include "rpc/rpc_client.h"
#include "tools/json/json_validator.h"
#include "transport_test_listeners.h"
#include "websockets/lib_websocket_client.h"

namespace msgtest {

using ocpp::messages::IMessageConverter;
using ocpp::types::CiStringType;
using ocpp::types::DateTime;
using ocpp::types::Optional;

// Does not look at the parse outcome; a caller that passes possibly malformed text has to check
// the returned document.
inline rapidjson::Document parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    return doc;
}

// Writes compact JSON without whitespace, with members in the order they were added, so results
// can be compared as text.
inline std::string jsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Records

struct HeartbeatReq {};
struct HeartbeatConf {
    DateTime currentTime;
};
struct BootNotificationReq {
    CiStringType<20> chargePointVendor;
    CiStringType<20> chargePointModel;
};
// The status is plain text rather than an enum, so the converter passes on whatever string arrives
// without judging it.
struct BootNotificationConf {
    std::string status;
    int interval = 0;
    DateTime currentTime;
};
// An unset optional is not the same as an empty one: the converter leaves the former out and
// writes the latter as an empty string.
struct DataTransferReq {
    CiStringType<255> vendorId;
    Optional<CiStringType<50>> messageId;
    Optional<std::string> data;
};
struct DataTransferConf {
    std::string status;
    Optional<std::string> data;
};
struct ResetReq {
    std::string type;
};
struct ResetConf {
    std::string status;
};
struct ReserveNowReq {
    int connectorId = 0;
    DateTime expiryDate;
    CiStringType<20> idTag;
    int reservationId = 0;
};
struct ReserveNowConf {
    std::string status;
};

// Converters: members are read with RapidJSON's checked accessors, so a missing member or a
// wrong type raises rapidjson::parse_exception

template <typename T, typename Derived>
class Converter : public IMessageConverter<T> {
public:
    // Derived is named as a template parameter so that this one method can create the concrete
    // type. The copy is default-constructed, so it does not carry over the allocator, and the
    // receiver has to delete it.
    IMessageConverter<T>* clone() const override { return new Derived(); }
    // The defaults for both directions succeed without touching their output. A converter
    // overrides just the direction it is used in; going the other way reports success but yields
    // an untouched record or document.
    bool fromJson(const rapidjson::Value&, T&, std::string&, std::string&) override { return true; }
    bool toJson(const T&, rapidjson::Document&) override { return true; }
    /** Allocator set on this converter */
    rapidjson::Document::AllocatorType* currentAllocator() const { return this->allocator(); }

protected:
    // The value is copied into the allocator's memory because callers pass temporaries such as the
    // result of str(). The name is only referenced, so it must outlive the document, as string
    // literals do. An allocator must have been set beforehand, since it is dereferenced unchecked.
    void addString(rapidjson::Document& json, const char* name, const std::string& value) {
        rapidjson::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), *this->allocator());
        json.AddMember(rapidjson::StringRef(name), v, *this->allocator());
    }
    // The integer needs no storage of its own; the allocator serves the growth of the object's
    // member list.
    void addInt(rapidjson::Document& json, const char* name, int value) {
        json.AddMember(rapidjson::StringRef(name), rapidjson::Value(value), *this->allocator());
    }
    // Separates two failures: text that is not a date returns false with the error code and
    // message filled, while a missing or non-string member raises from the accessor.
    static bool readDateTime(const rapidjson::Value& json, const char* name, DateTime& value,
                             std::string& error_code, std::string& error_message) {
        if (!value.assign(json[name].GetString())) {
            error_code = "TypeConstraintViolation";
            error_message = std::string(name) + " parameter is not a valid date-time object";
            return false;
        }
        return true;
    }
};

// A heartbeat request has no fields, so the inherited defaults are enough in both directions.
class HeartbeatReqConverter : public Converter<HeartbeatReq, HeartbeatReqConverter> {};
class HeartbeatConfConverter : public Converter<HeartbeatConf, HeartbeatConfConverter> {
public:
    bool fromJson(const rapidjson::Value& json, HeartbeatConf& data, std::string& code,
                  std::string& message) override {
        return readDateTime(json, "currentTime", data.currentTime, code, message);
    }
    bool toJson(const HeartbeatConf& data, rapidjson::Document& json) override {
        addString(json, "currentTime", data.currentTime.str());
        return true;
    }
};
class BootNotificationReqConverter : public Converter<BootNotificationReq, BootNotificationReqConverter> {
public:
    bool toJson(const BootNotificationReq& data, rapidjson::Document& json) override {
        addString(json, "chargePointVendor", data.chargePointVendor);
        addString(json, "chargePointModel", data.chargePointModel);
        return true;
    }
};
class BootNotificationConfConverter : public Converter<BootNotificationConf, BootNotificationConfConverter> {
public:
    bool fromJson(const rapidjson::Value& json, BootNotificationConf& data, std::string& code,
                  std::string& message) override {
        data.status = json["status"].GetString();
        data.interval = json["interval"].GetInt();
        // The date comes last and decides the result, so a false return leaves status and interval
        // already filled in.
        return readDateTime(json, "currentTime", data.currentTime, code, message);
    }
};
class DataTransferReqConverter : public Converter<DataTransferReq, DataTransferReqConverter> {
public:
    bool toJson(const DataTransferReq& data, rapidjson::Document& json) override {
        addString(json, "vendorId", data.vendorId);
        // Unset fields are omitted rather than written as null. With only vendorId set to "V", the
        // document is {"vendorId":"V"}.
        if (data.messageId.isSet()) {
            addString(json, "messageId", data.messageId.value());
        }
        if (data.data.isSet()) {
            addString(json, "data", data.data.value());
        }
        return true;
    }
};
class DataTransferConfConverter : public Converter<DataTransferConf, DataTransferConfConverter> {
public:
    bool fromJson(const rapidjson::Value& json, DataTransferConf& data, std::string&, std::string&) override {
        data.status = json["status"].GetString();
        // Presence is tested first because indexing a missing member raises. When it is absent the
        // field is left alone, so a reused record would keep its earlier data.
        if (json.HasMember("data")) {
            data.data.setValue() = json["data"].GetString();
        }
        return true;
    }
};
class ResetReqConverter : public Converter<ResetReq, ResetReqConverter> {
public:
    bool fromJson(const rapidjson::Value& json, ResetReq& data, std::string&, std::string&) override {
        data.type = json["type"].GetString();
        return true;
    }
};
class ResetConfConverter : public Converter<ResetConf, ResetConfConverter> {
public:
    bool toJson(const ResetConf& data, rapidjson::Document& json) override {
        addString(json, "status", data.status);
        return true;
    }
};
class ReserveNowReqConverter : public Converter<ReserveNowReq, ReserveNowReqConverter> {
public:
    bool fromJson(const rapidjson::Value& json, ReserveNowReq& data, std::string& code,
                  std::string& message) override {
        data.connectorId = json["connectorId"].GetInt();
        // An invalid date stops the conversion here: connectorId is already set, while idTag and
        // reservationId keep their earlier values.
        if (!readDateTime(json, "expiryDate", data.expiryDate, code, message)) {
            return false;
        }
        data.idTag.assign(json["idTag"].GetString());
        data.reservationId = json["reservationId"].GetInt();
        return true;
    }
};
class ReserveNowConfConverter : public Converter<ReserveNowConf, ReserveNowConfConverter> {
public:
    bool toJson(const ReserveNowConf& data, rapidjson::Document& json) override {
        addString(json, "status", data.status);
        return true;
    }
};

/** Converter registry with the records above */
class TestConverters : public ocpp::messages::GenericMessagesConverter {
public:
    // Each action is registered twice under the same name, once for its request and once for its
    // response. The record type in the template argument must be the one its converter handles.
    TestConverters() {
        addRequestConverter<HeartbeatReq>("Heartbeat", new HeartbeatReqConverter());
        addResponseConverter<HeartbeatConf>("Heartbeat", new HeartbeatConfConverter());
        addRequestConverter<BootNotificationReq>("BootNotification", new BootNotificationReqConverter());
        addResponseConverter<BootNotificationConf>("BootNotification", new BootNotificationConfConverter());
        addRequestConverter<DataTransferReq>("DataTransfer", new DataTransferReqConverter());
        addResponseConverter<DataTransferConf>("DataTransfer", new DataTransferConfConverter());
        addRequestConverter<ResetReq>("Reset", new ResetReqConverter());
        addResponseConverter<ResetConf>("Reset", new ResetConfConverter());
        addRequestConverter<ReserveNowReq>("ReserveNow", new ReserveNowReqConverter());
        addResponseConverter<ReserveNowConf>("ReserveNow", new ReserveNowConfConverter());
    }
};

/** Schema registry over the installed OCPP 1.6 schema files */
class TestValidators : public ocpp::messages::IMessagesValidator {
public:
    /** Loads the request ("<action>.json") and response ("<action>Response.json") schemas */
    explicit TestValidators(const std::vector<std::string>& actions) {
        // "Reset" loads Reset.json and ResetResponse.json. A schema that does not load throws out
        // of the constructor, so a registry that exists has both schemas for each listed action.
        for (const auto& action : actions) {
            load(action, true, action + ".json");
            load(action, false, action + "Response.json");
        }
    }

    /** Replaces a schema by another file of the directory; an empty name removes it */
    void load(const std::string& action, bool is_request, const std::string& file) {
        const auto key = std::make_pair(action, is_request);
        // Erasing comes before loading, so a failed load leaves the action without a schema
        // instead of with the old one. It also destroys the previous validator, and pointers
        // obtained from getValidator for this key become invalid.
        m_validators.erase(key);
        if (file.empty()) {
            return;
        }
        auto validator = std::make_unique<ocpp::json::JsonValidator>();
        if (!validator->init(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/" + file)) {
            throw std::runtime_error("schema not loaded: " + file);
        }
        // Stored only after init has succeeded, so lookups do not meet a half-loaded validator.
        m_validators[key] = std::move(validator);
    }

    // Returns null for an action without a schema. The map keeps ownership, and no lock guards it,
    // so schemas should not be swapped while another thread looks one up.
    ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const override {
        const auto it = m_validators.find(std::make_pair(action, is_request));
        return (it == m_validators.end()) ? nullptr : it->second.get();
    }

private:
    // The bool in the key is true for the request schema and false for the response schema.
    std::map<std::pair<std::string, bool>, std::unique_ptr<ocpp::json::JsonValidator>> m_validators;
};

/** In-memory request queue */
class TestFifo : public ocpp::messages::IRequestFifo {
public:
    // The payload is kept as text, which makes entries copyable and independent of the allocator
    // behind the caller's document.
    struct Entry {
        unsigned int connector_id;
        std::string action;
        std::string payload;
    };

    void push(unsigned int connector_id, const std::string& action,
              const rapidjson::Document& payload) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(Entry{connector_id, action, jsonText(payload)});
    }
    // Hands out the oldest entry without removing it, so the same request comes back until pop is
    // called. On an empty queue it returns false and leaves the outputs untouched.
    bool front(unsigned int& connector_id, std::string& action, rapidjson::Document& payload) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.empty()) {
            return false;
        }
        connector_id = m_entries.front().connector_id;
        action = m_entries.front().action;
        // Parsing the stored text builds the payload with the caller's own document and allocator,
        // so it stays usable after the entry is popped.
        payload.Parse(m_entries.front().payload.c_str());
        return true;
    }
    // Does nothing on an empty queue. Since push appends at the back, an entry added after front
    // does not change which one is removed, provided a single consumer pops.
    void pop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_entries.empty()) {
            m_entries.pop_front();
        }
    }
    std::size_t size() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.size();
    }
    // Goes through size, which takes the lock. The mutex is not recursive, so this must not be
    // called with it held.
    bool empty() const override { return size() == 0u; }
    // Listeners are ignored, so a push notifies nobody; code under test sees new entries only by
    // asking the queue.
    void registerListener(IListener&) override {}
    void unregisterListener(IListener&) override {}

    // Returns a copy made under the lock, oldest first, so a test can inspect it while other
    // threads go on using the queue.
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::vector<Entry>(m_entries.begin(), m_entries.end());
    }

private:
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
};

/** RPC client on a libwebsockets client; the recorder is listener and spy */
class Link {
public:
    // The recorder is registered in all three roles before start can be called, so events from the
    // first connection on reach it.
    explicit Link(const std::string& protocol = "ocpp1.6")
        : recorder(), websocket(), rpc(websocket, protocol) {
        rpc.registerListener(recorder);
        rpc.registerClientListener(recorder);
        rpc.registerSpy(recorder);
    }

    // Returns what the client's start reports; a test that needs an open link follows up with
    // waitConnected. The peer's port is read here, so the peer must already be listening.
    bool start(const peertest::NodePeer& peer,
               std::chrono::milliseconds retry = std::chrono::milliseconds(0)) {
        return rpc.start("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ocpp/CP001",
                         ocpp::websockets::IWebsocketClient::Credentials(), std::chrono::milliseconds(5000),
                         retry, std::chrono::milliseconds(0));
    }

    // The recorder's count is compared with >=, so extra connections still satisfy the wait. Use
    // waitConnected(2) to wait for the first reconnection.
    bool waitConnected(int count = 1) {
        return recorder.wait([count](const peertest::RpcEvents& e) { return e.connected >= count; });
    }

    /** Number of frames sent so far */
    std::size_t sentCount() { return recorder.snapshot().sent.size(); }

    // Destroyed last: the client's threads call it until the client is gone
    peertest::RpcRecorder recorder;
    // Declared before rpc, which is constructed on it; members are destroyed in reverse order, so
    // rpc goes first and does not outlive its websocket.
    ocpp::websockets::LibWebsocketClient websocket;
    ocpp::rpc::RpcClient rpc;
};

}  // namespace msgtest

#endif  // OCPP_TESTS_MESSAGES_TEST_SUPPORT_H
