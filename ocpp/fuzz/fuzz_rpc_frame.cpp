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
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "messages/imessages_validator.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cs_converters.h"
#include "messages/ocpp16/firmware_messages.h"
#include "messages/ocpp16/local_list_messages.h"
#include "messages/ocpp16/log_firmware_messages.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages/ocpp16/reservation_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "messages/ocpp16/smart_charging_messages.h"
#include "messages/ocpp16/trigger_messages.h"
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

// Every 1.6 action, both directions, on the whole payload.
#define OCPP16_ACTION(KEY)                                         \
    {#KEY, true, nullptr, &roundTrip<KEY##ReqConverter>}, {        \
        #KEY, false, nullptr, &roundTrip<KEY##ConfConverter>       \
    }
const ConverterEntry kConverters[] = {
    OCPP16_ACTION(Authorize),
    OCPP16_ACTION(BootNotification),
    OCPP16_ACTION(CancelReservation),
    OCPP16_ACTION(CertificateSigned),
    OCPP16_ACTION(ChangeAvailability),
    OCPP16_ACTION(ChangeConfiguration),
    OCPP16_ACTION(ClearCache),
    OCPP16_ACTION(ClearChargingProfile),
    OCPP16_ACTION(DataTransfer),
    OCPP16_ACTION(DeleteCertificate),
    OCPP16_ACTION(DiagnosticsStatusNotification),
    OCPP16_ACTION(ExtendedTriggerMessage),
    OCPP16_ACTION(FirmwareStatusNotification),
    OCPP16_ACTION(GetCompositeSchedule),
    OCPP16_ACTION(GetConfiguration),
    OCPP16_ACTION(GetDiagnostics),
    OCPP16_ACTION(GetInstalledCertificateIds),
    OCPP16_ACTION(GetLocalListVersion),
    OCPP16_ACTION(GetLog),
    OCPP16_ACTION(Heartbeat),
    OCPP16_ACTION(InstallCertificate),
    OCPP16_ACTION(LogStatusNotification),
    OCPP16_ACTION(MeterValues),
    OCPP16_ACTION(RemoteStartTransaction),
    OCPP16_ACTION(RemoteStopTransaction),
    OCPP16_ACTION(ReserveNow),
    OCPP16_ACTION(Reset),
    OCPP16_ACTION(SecurityEventNotification),
    OCPP16_ACTION(SendLocalList),
    OCPP16_ACTION(SetChargingProfile),
    OCPP16_ACTION(SignCertificate),
    OCPP16_ACTION(SignedFirmwareStatusNotification),
    OCPP16_ACTION(SignedUpdateFirmware),
    OCPP16_ACTION(StartTransaction),
    OCPP16_ACTION(StatusNotification),
    OCPP16_ACTION(StopTransaction),
    OCPP16_ACTION(TriggerMessage),
    OCPP16_ACTION(UnlockConnector),
    OCPP16_ACTION(UpdateFirmware),
};
#undef OCPP16_ACTION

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

// The installed 1.6 schemas of every action.
class Schemas : public ocpp::messages::ocpp16::MessagesValidator {
public:
    Schemas() { check(load(KESL_SOURCE_DIR "/schemas/ocpp16/"), "schemas missing (scripts/install-deps.sh)"); }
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
