// OCPP-J frames as the central system sends them: the RPC parse, the matching of a result to
// its call, the dispatch of a CALL through its request schema, and the 1.6 converters on the
// records inside. A record a converter reads must write, read back and write the same text.
//
// Each input is one frame; "@id" in it stands for the unique id of the call the target
// sends, so that a CALLRESULT or CALLERROR can match it.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "messages/imessages_validator.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/authorization_converters.h"
#include "messages/ocpp16/certificate_hash_converters.h"
#include "messages/ocpp16/charging_profile_converters.h"
#include "messages/ocpp16/meter_value_converter.h"
#include "rpc/rpc_base.h"
#include "tools/json/json_validator.h"

namespace {

using namespace ocpp::messages::ocpp16;
using kesl::fuzz::check;

std::string text(const rapidjson::Value& value, bool* written = nullptr) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const bool ok = value.Accept(writer);
    if (written != nullptr) *written = ok;
    return std::string(buffer.GetString(), buffer.GetSize());
}

template <typename T>
T recordOf(ocpp::messages::IMessageConverter<T>*);

// Read, write, read back, write again: both texts equal, and the written text is valid JSON.
template <typename Converter>
void roundTrip(const rapidjson::Value& json) {
    using Record = decltype(recordOf(static_cast<Converter*>(nullptr)));
    Converter converter;
    Record record;
    std::string code;
    std::string message;
    try {
        if (!converter.fromJson(json, record, code, message)) return;  // refused: the peer is told
    } catch (const rapidjson::parse_exception&) {
        return;  // structural fault: answered as a format violation
    }
    rapidjson::Document first;
    first.SetObject();
    converter.setAllocator(&first.GetAllocator());
    check(converter.toJson(record, first), "converter cannot write what it read:", text(json));
    bool written = false;
    const std::string firstText = text(first, &written);
    check(written, "converter wrote a value that is not JSON (infinity or NaN?):", text(json));

    rapidjson::Document parsed;
    parsed.Parse(firstText.c_str(), firstText.size());
    check(!parsed.HasParseError(), "written record does not parse:", firstText);
    Record back;
    Converter reader;
    check(reader.fromJson(parsed, back, code, message), "written record does not read back:", firstText);
    rapidjson::Document second;
    second.SetObject();
    reader.setAllocator(&second.GetAllocator());
    check(reader.toJson(back, second), "record read back does not write");
    check(text(second) == firstText, "record changed on the round trip:", firstText + " -> " + text(second));
}

// The converters, by action, side and the member that holds their record (null: the whole
// payload). A member that holds an array gets the converter on each element.
struct ConverterEntry {
    const char* action;
    bool request;
    const char* member;
    void (*run)(const rapidjson::Value&);
};

const ConverterEntry kConverters[] = {
    {"SetChargingProfile", true, "csChargingProfiles", &roundTrip<ChargingProfileConverter>},
    {"RemoteStartTransaction", true, "chargingProfile", &roundTrip<ChargingProfileConverter>},
    {"SendLocalList", true, "localAuthorizationList", &roundTrip<AuthorizationDataConverter>},
    {"DeleteCertificate", true, "certificateHashData", &roundTrip<CertificateHashDataTypeConverter>},
    {"MeterValues", true, "meterValue", &roundTrip<MeterValueConverter>},
    {"StopTransaction", true, "transactionData", &roundTrip<MeterValueConverter>},
    {"Authorize", false, "idTagInfo", &roundTrip<IdTagInfoConverter>},
    {"StartTransaction", false, "idTagInfo", &roundTrip<IdTagInfoConverter>},
    {"StopTransaction", false, "idTagInfo", &roundTrip<IdTagInfoConverter>},
    {"GetCompositeSchedule", false, "chargingSchedule", &roundTrip<ChargingScheduleConverter>},
    {"GetInstalledCertificateIds", false, "certificateHashData", &roundTrip<CertificateHashDataTypeConverter>},
};

void runConverter(const ConverterEntry& entry, const rapidjson::Value& payload) {
    if (entry.member == nullptr) {
        entry.run(payload);
        return;
    }
    const auto it = payload.FindMember(entry.member);
    if (it == payload.MemberEnd()) return;
    if (it->value.IsArray()) {
        for (const rapidjson::Value& element : it->value.GetArray()) entry.run(element);
    } else {
        entry.run(it->value);
    }
}

// The installed 1.6 schemas of the actions in the table.
class Schemas : public ocpp::messages::IMessagesValidator {
public:
    Schemas() {
        const std::string folder = KESL_SOURCE_DIR "/schemas/ocpp16/";
        for (const ConverterEntry& entry : kConverters) {
            const std::string name = std::string(entry.action) + (entry.request ? "" : "Response");
            auto& validator = m_validators[name];
            if (validator) continue;
            validator = std::make_unique<ocpp::json::JsonValidator>();
            check(validator->init(folder + name + ".json"), "schema missing (scripts/install-deps.sh):", name);
        }
    }
    ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const override {
        const auto it = m_validators.find(action + (is_request ? "" : "Response"));
        return it == m_validators.end() ? nullptr : it->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<ocpp::json::JsonValidator>> m_validators;
};

// Runs the request converters of its action on a payload that passed the schema.
class ConvertingHandler : public ocpp::messages::IMessageDispatcher::IMessageHandler {
public:
    bool handle(const std::string& action, const rapidjson::Value& payload, rapidjson::Document&, std::string&,
                std::string&) override {
        for (const ConverterEntry& entry : kConverters) {
            if (entry.request && action == entry.action) runConverter(entry, payload);
        }
        return true;
    }
};

const char kSyncAction[] = "FuzzSync";

// The RPC link with the frame source in place of the transport.
class Link : public ocpp::rpc::RpcBase, public ocpp::rpc::IRpc::IListener {
public:
    Link(ocpp::messages::MessageDispatcher& dispatcher, std::string input)
        : m_dispatcher(dispatcher), m_input(std::move(input)) {
        registerListener(*this);
        start();
    }
    ~Link() override { stop(); }

    bool isConnected() const override { return true; }
    void feed(const std::string& frame) { processReceivedData(frame.data(), frame.size()); }

    // Every frame queued before this one has been handled when it returns.
    void drain() {
        feed(std::string("[2,\"sync\",\"") + kSyncAction + "\",{}]");
        std::unique_lock<std::mutex> lock(m_mutex);
        m_synced.wait(lock, [this] { return m_sync; });
    }

    bool doSend(const std::string& msg) override {
        // The first CALL is the target's own: its id goes into the frame, which then arrives.
        if (msg.rfind("[2, \"", 0) == 0 && !m_fed.exchange(true)) {
            const size_t end = msg.find('"', 5);
            const std::string id = msg.substr(5, end - 5);
            std::string frame = m_input;
            for (size_t at = frame.find("@id"); at != std::string::npos; at = frame.find("@id", at + id.size())) {
                frame.replace(at, 3, id);
            }
            feed(frame);
        }
        return true;
    }

    void rpcDisconnected() override {}
    void rpcError() override {}
    bool rpcCallReceived(const std::string& action, const rapidjson::Value& payload, rapidjson::Document& response,
                         std::string& error_code, std::string& error_description) override {
        if (action == kSyncAction) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sync = true;
            m_synced.notify_all();
            return false;
        }
        return m_dispatcher.dispatchMessage(action, payload, response, error_code, error_description);
    }

private:
    ocpp::messages::MessageDispatcher& m_dispatcher;
    const std::string m_input;
    std::atomic<bool> m_fed{false};
    std::mutex m_mutex;
    std::condition_variable m_synced;
    bool m_sync = false;
};

Schemas* schemas = nullptr;
ocpp::messages::MessageDispatcher* dispatcher = nullptr;
ConvertingHandler handler;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    schemas = new Schemas();
    dispatcher = new ocpp::messages::MessageDispatcher(*schemas);
    for (const ConverterEntry& entry : kConverters) {
        if (entry.request) dispatcher->registerHandler(entry.action, handler, true);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Link link(*dispatcher, std::string(reinterpret_cast<const char*>(data), size));

    // A result that matches the call is checked as the answer of each action in the table.
    rapidjson::Document request;
    request.SetObject();
    rapidjson::Document frame;
    rapidjson::Value response;
    std::string code;
    std::string description;
    if (link.call("FuzzCall", request, frame, response, code, description, std::chrono::milliseconds(0)) &&
        code.empty()) {
        for (const ConverterEntry& entry : kConverters) {
            if (entry.request) continue;
            ocpp::json::JsonValidator* validator = schemas->getValidator(entry.action, false);
            if (response.IsObject() && validator->isValid(response)) runConverter(entry, response);
        }
    }
    link.drain();
    return 0;
}
