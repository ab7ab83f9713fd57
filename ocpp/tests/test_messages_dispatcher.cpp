// Incoming calls: dispatcher, generic handler and converter registry, checked directly and
// through a real ocpp-rpc central system (strict mode) calling the charge point.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/generic_message_handler.h"
#include "messages/message_dispatcher.h"
#include "messages_test_support.h"

using ocpp::messages::GenericMessageHandler;
using ocpp::messages::GenericMessagesConverter;
using ocpp::messages::IMessageConverter;
using ocpp::messages::MessageDispatcher;
using namespace msgtest;

namespace {

/** What the owner of a handler does with a call */
enum class Owner { Accept, RefuseWithCode, RefuseWithoutCode, Throw };

/** Reset handler whose owner behaves as told */
class ResetOwner : public GenericMessageHandler<ResetReq, ResetConf> {
public:
    explicit ResetOwner(const GenericMessagesConverter& converters, Owner owner = Owner::Accept)
        : GenericMessageHandler<ResetReq, ResetConf>("Reset", converters), owner(owner) {}

    bool handleMessage(const ResetReq& request, ResetConf& response, std::string& error_code,
                       std::string& error_message) override {
        calls++;
        last_type = request.type;
        switch (owner) {
            case Owner::Accept:
                response.status = "Accepted";
                return true;
            case Owner::RefuseWithCode:
                error_code = "PropertyConstraintViolation";
                error_message = "Invalid connector id";
                return false;
            case Owner::RefuseWithoutCode:
                return false;
            default:
                throw std::runtime_error("database is locked");
        }
    }

    Owner owner;
    int calls = 0;
    std::string last_type;
};

/** ReserveNow handler that always accepts */
class ReserveNowOwner : public GenericMessageHandler<ReserveNowReq, ReserveNowConf> {
public:
    explicit ReserveNowOwner(const GenericMessagesConverter& converters)
        : GenericMessageHandler<ReserveNowReq, ReserveNowConf>("ReserveNow", converters) {}
    bool handleMessage(const ReserveNowReq&, ReserveNowConf& response, std::string&, std::string&) override {
        calls++;
        response.status = "Accepted";
        return true;
    }
    int calls = 0;
};

/** Reset response converter that refuses every record */
class RefusingResetConfConverter : public Converter<ResetConf, RefusingResetConfConverter> {
public:
    bool toJson(const ResetConf&, rapidjson::Document&) override { return false; }
};

/** Reset request converter that reads a member the schema does not require */
class ThrowingResetReqConverter : public Converter<ResetReq, ThrowingResetReqConverter> {
public:
    bool fromJson(const rapidjson::Value& json, ResetReq& data, std::string&, std::string&) override {
        data.type = json["missing"].GetString();
        return true;
    }
};

const std::vector<std::string> ACTIONS = {"Reset", "ReserveNow", "GetLocalListVersion"};

}  // namespace

// Dispatching

struct DispatchCase {
    const char* name;
    const char* action;
    const char* payload;
    Owner owner;
    bool handled;
    const char* error_code;
    /** Start of the expected error message */
    const char* error_message;
    int owner_calls;
};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, AnswerOrError) {
    const DispatchCase& param = GetParam();
    TestConverters converters;
    TestValidators validators(ACTIONS);
    MessageDispatcher dispatcher(validators);
    ResetOwner reset(converters, param.owner);
    ReserveNowOwner reserve(converters);
    ASSERT_TRUE(dispatcher.registerHandler("Reset", reset, false));
    ASSERT_TRUE(dispatcher.registerHandler("ReserveNow", reserve, false));

    const rapidjson::Document payload = parse(param.payload);
    rapidjson::Document response;
    response.SetObject();
    std::string error_code;
    std::string error_message;
    testing::internal::CaptureStdout();
    const bool handled =
        dispatcher.dispatchMessage(param.action, payload, response, error_code, error_message);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(handled, param.handled);
    EXPECT_EQ(error_code, param.error_code);
    EXPECT_EQ(error_message.rfind(param.error_message, 0), 0u) << error_message;
    EXPECT_EQ(reset.calls + reserve.calls, param.owner_calls);
    if (handled) {
        EXPECT_EQ(jsonText(response), R"({"status":"Accepted"})");
    } else {
        EXPECT_EQ(jsonText(response), "{}");
    }
    // Exceptions are logged with the action
    if (std::string(param.name).find("Throw") != std::string::npos) {
        EXPECT_NE(log.find(std::string("[") + param.action + "] Exception caught: "), std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTest,
    ::testing::Values(
        DispatchCase{"Accepted", "Reset", R"({"type":"Soft"})", Owner::Accept, true, "", "", 1},
        DispatchCase{"UnknownAction", "FooBar", R"({})", Owner::Accept, false, "NotImplemented", "", 0},
        DispatchCase{"ActionInOtherCase", "reset", R"({"type":"Soft"})", Owner::Accept, false,
                     "NotImplemented", "", 0},
        DispatchCase{"RegisteredElsewhereOnly", "GetLocalListVersion", R"({})", Owner::Accept, false,
                     "NotImplemented", "", 0},
        DispatchCase{"SchemaMissingMember", "Reset", R"({})", Owner::Accept, false, "OccurenceConstraintViolation",
                     "Object is missing the following members required by the schema: 'type'.", 0},
        DispatchCase{"SchemaBadEnumValue", "Reset", R"({"type":"Warm"})", Owner::Accept, false,
                     "PropertyConstraintViolation", "", 0},
        DispatchCase{"SchemaWrongType", "Reset", R"({"type":1})", Owner::Accept, false, "TypeConstraintViolation",
                     "Property has a type 'integer' that is not in the following list: 'string' at '/type'.", 0},
        DispatchCase{"SchemaUnknownMember", "Reset", R"({"type":"Soft","when":1})", Owner::Accept, false,
                     "FormationViolation", "Object has an additional member 'when' that is not allowed by the schema.",
                     0},
        DispatchCase{
            "SchemaTooLongString", "ReserveNow",
            R"({"connectorId":1,"expiryDate":"2024-01-31T23:59:59Z","idTag":"123456789012345678901","reservationId":1})",
            Owner::Accept, false, "PropertyConstraintViolation", "", 0},
        DispatchCase{"ConverterRefusesDateTime", "ReserveNow",
                     R"({"connectorId":1,"expiryDate":"tomorrow","idTag":"TAG","reservationId":1})",
                     Owner::Accept, false, "TypeConstraintViolation",
                     "expiryDate parameter is not a valid date-time object", 0},
        DispatchCase{
            "ConverterThrowsOnIntegerBeyond32Bits", "ReserveNow",
            R"({"connectorId":3000000000,"expiryDate":"2024-01-31T23:59:59Z","idTag":"TAG","reservationId":1})",
            Owner::Accept, false, "TypeConstraintViolation", "data_.f.flags & kIntFlag", 0},
        DispatchCase{"OwnerRefusesWithCode", "Reset", R"({"type":"Hard"})", Owner::RefuseWithCode, false,
                     "PropertyConstraintViolation", "Invalid connector id", 1},
        DispatchCase{"OwnerRefusesWithoutCode", "Reset", R"({"type":"Hard"})", Owner::RefuseWithoutCode,
                     false, "InternalError", "", 1},
        DispatchCase{"OwnerThrows", "Reset", R"({"type":"Hard"})", Owner::Throw, false, "InternalError", "",
                     1}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// Converters that fail or throw inside the handler

struct ConverterFaultCase {
    const char* name;
    bool throwing_request;
    bool refusing_response;
    const char* error_code;
    const char* error_message;
    int owner_calls;
};

class HandlerConverterFaultTest : public ::testing::TestWithParam<ConverterFaultCase> {};

TEST_P(HandlerConverterFaultTest, AnsweredWithAnError) {
    const ConverterFaultCase& param = GetParam();
    TestConverters converters;
    if (param.throwing_request) {
        converters.addRequestConverter<ResetReq>("Reset", new ThrowingResetReqConverter());
    }
    if (param.refusing_response) {
        converters.addResponseConverter<ResetConf>("Reset", new RefusingResetConfConverter());
    }
    TestValidators validators(ACTIONS);
    MessageDispatcher dispatcher(validators);
    ResetOwner reset(converters);
    ASSERT_TRUE(dispatcher.registerHandler("Reset", reset, false));

    const rapidjson::Document payload = parse(R"({"type":"Soft"})");
    rapidjson::Document response;
    response.SetObject();
    std::string error_code;
    std::string error_message;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dispatcher.dispatchMessage("Reset", payload, response, error_code, error_message));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_code, param.error_code);
    EXPECT_EQ(error_message, param.error_message);
    EXPECT_EQ(reset.calls, param.owner_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerConverterFaultTest,
    ::testing::Values(ConverterFaultCase{"RequestConverterThrows", true, false, "TypeConstraintViolation",
                                         "false", 0},
                      ConverterFaultCase{"ResponseConverterRefuses", false, true, "InternalError", "", 1}),
    [](const ::testing::TestParamInfo<ConverterFaultCase>& info) { return info.param.name; });

TEST(GenericMessageHandlerTest, ResponseWithoutAllocatorRaisesTheRapidJsonCheck) {
    TestConverters converters;
    ResetOwner reset(converters);
    rapidjson::Document payload = parse(R"({"type":"Soft"})");
    rapidjson::Document moved_from;
    moved_from.SetObject();
    rapidjson::Document keeper(std::move(moved_from));  // leaves moved_from without allocator
    std::string error_code;
    std::string error_message;
    try {
        reset.handle("Reset", payload, moved_from, error_code, error_message);
        FAIL() << "no exception";
    } catch (const rapidjson::parse_exception& e) {
        EXPECT_STREQ(e.what(), "allocator_");
    }
}

TEST(GenericMessageHandlerTest, HandlerWithoutConvertersRefusesTheCall) {
    GenericMessagesConverter empty;
    ResetOwner reset(empty);
    rapidjson::Document payload = parse(R"({"type":"Soft"})");
    rapidjson::Document response;
    response.SetObject();
    std::string error_code;
    std::string error_message;
    EXPECT_FALSE(reset.handle("Reset", payload, response, error_code, error_message));
    EXPECT_EQ(error_code, "InternalError");
    EXPECT_EQ(reset.calls, 0);
}

TEST(GenericMessageHandlerTest, ActionArgumentHasNoEffect) {
    TestConverters converters;
    ResetOwner reset(converters);
    rapidjson::Document payload = parse(R"({"type":"Hard"})");
    rapidjson::Document response;
    response.SetObject();
    std::string error_code;
    std::string error_message;
    EXPECT_TRUE(reset.handle("Heartbeat", payload, response, error_code, error_message));
    EXPECT_EQ(reset.last_type, "Hard");
    EXPECT_EQ(jsonText(response), R"({"status":"Accepted"})");
}

// Registration

TEST(MessageDispatcherTest, RegistrationRules) {
    TestConverters converters;
    TestValidators validators(ACTIONS);
    MessageDispatcher dispatcher(validators);
    ResetOwner first(converters);
    ResetOwner second(converters);
    ResetOwner third(converters);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(dispatcher.registerHandler("Reset", first, false));
    EXPECT_FALSE(dispatcher.registerHandler("Reset", second, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const rapidjson::Document payload = parse(R"({"type":"Soft"})");
    auto dispatch = [&](const std::string& action) {
        rapidjson::Document response;
        response.SetObject();
        std::string code;
        std::string message;
        const bool handled = dispatcher.dispatchMessage(action, payload, response, code, message);
        return handled ? std::string("ok") : code;
    };
    EXPECT_EQ(dispatch("Reset"), "ok");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);

    EXPECT_TRUE(dispatcher.registerHandler("Reset", third, true));
    EXPECT_EQ(dispatch("Reset"), "ok");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(third.calls, 1);

    // No request schema: refused and logged, later calls are not implemented
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dispatcher.registerHandler("Heartbeat", second, false));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Heartbeat] Unable to load validator"), std::string::npos) << log;
    EXPECT_EQ(dispatch("Heartbeat"), "NotImplemented");
}

// Converter registry

namespace {

/** Converter that counts its live instances */
class CountedConverter : public Converter<ResetReq, CountedConverter> {
public:
    CountedConverter() { live++; }
    ~CountedConverter() override { live--; }
    static int live;
};
int CountedConverter::live = 0;

/** Another converter of the same record */
class OtherResetReqConverter : public Converter<ResetReq, OtherResetReqConverter> {};

}  // namespace

TEST(GenericMessagesConverterTest, LookupsAndOwnership) {
    {
        GenericMessagesConverter registry;
        registry.addRequestConverter<ResetReq>("Reset", new CountedConverter());
        EXPECT_EQ(CountedConverter::live, 1);

        // Exact names, one map per direction, one type per action
        EXPECT_FALSE(registry.getRequestConverter<ResetReq>("reset"));
        EXPECT_FALSE(registry.getResponseConverter<ResetReq>("Reset"));
        EXPECT_FALSE(registry.getRequestConverter<ResetConf>("Reset"));

        // Every get is an independent clone with its allocator unset
        auto a = registry.getRequestConverter<ResetReq>("Reset");
        auto b = registry.getRequestConverter<ResetReq>("Reset");
        rapidjson::Document doc;
        ASSERT_TRUE(a && b);
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(CountedConverter::live, 3);
        a->setAllocator(&doc.GetAllocator());
        EXPECT_EQ(dynamic_cast<CountedConverter&>(*a).currentAllocator(), &doc.GetAllocator());
        EXPECT_EQ(dynamic_cast<CountedConverter&>(*b).currentAllocator(), nullptr);
        std::unique_ptr<IMessageConverter<ResetReq>> c(a->clone());
        EXPECT_EQ(dynamic_cast<CountedConverter&>(*c).currentAllocator(), nullptr);
        c.reset();
        a.reset();
        b.reset();

        // A second add replaces, and destroys, the first converter
        registry.addRequestConverter<ResetReq>("Reset", new OtherResetReqConverter());
        EXPECT_EQ(CountedConverter::live, 0);
        EXPECT_NE(
            dynamic_cast<OtherResetReqConverter*>(registry.getRequestConverter<ResetReq>("Reset").get()),
            nullptr);

        registry.addResponseConverter<ResetConf>("Reset", new ResetConfConverter());
        registry.deleteResponseConverter<ResetConf>("Reset");
        EXPECT_FALSE(registry.getResponseConverter<ResetConf>("Reset"));

        registry.addRequestConverter<ResetReq>("Other", new CountedConverter());
    }
    // Converters still registered are destroyed with the registry
    EXPECT_EQ(CountedConverter::live, 0);
}

namespace {

/** Registry that fills both tables in its constructor and frees nothing itself */
class FilledRegistry : public GenericMessagesConverter {
public:
    explicit FilledRegistry(const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            addRequestConverter<ResetReq>(key, new CountedConverter());
            addResponseConverter<ResetConf>(key, new ResetConfConverter());
        }
    }
};

}  // namespace

TEST(GenericMessagesConverterTest, DerivedRegistryIsFreedOnceByTheBase) {
    const std::vector<std::string> keys = {"Authorize", "BootNotification", "Iso15118Authorize", "Reset"};
    {
        FilledRegistry registry(keys);
        EXPECT_EQ(CountedConverter::live, 4);
        for (const std::string& key : keys) {
            EXPECT_TRUE(registry.getRequestConverter<ResetReq>(key));
            EXPECT_TRUE(registry.getResponseConverter<ResetConf>(key));
            EXPECT_FALSE(registry.getResponseConverter<ResetReq>(key));
        }
        EXPECT_EQ(CountedConverter::live, 4);

        // One object added under a second key or in the other table stays held once
        auto* shared = new CountedConverter();
        registry.addRequestConverter<ResetReq>("A", shared);
        registry.addRequestConverter<ResetReq>("B", shared);
        registry.addResponseConverter<ResetReq>("A", shared);
        EXPECT_EQ(CountedConverter::live, 5);
        EXPECT_TRUE(registry.getRequestConverter<ResetReq>("A"));
        EXPECT_FALSE(registry.getRequestConverter<ResetReq>("B"));
        EXPECT_FALSE(registry.getResponseConverter<ResetReq>("A"));
    }
    EXPECT_EQ(CountedConverter::live, 0);
}

// Through a real central system calling the charge point

struct RemoteCallCase {
    const char* name;
    const char* method;
    const char* params;
    Owner owner;
    /** Empty: a CALLRESULT with status Accepted */
    const char* error_code;
};

class CentralSystemCallsChargePointTest : public ::testing::TestWithParam<RemoteCallCase> {};

TEST_P(CentralSystemCallsChargePointTest, AnswerReachesTheCentralSystem) {
    const RemoteCallCase& param = GetParam();
    TestConverters converters;
    TestValidators validators(ACTIONS);
    MessageDispatcher dispatcher(validators);
    ResetOwner reset(converters, param.owner);
    ReserveNowOwner reserve(converters);
    ASSERT_TRUE(dispatcher.registerHandler("Reset", reset, false));
    ASSERT_TRUE(dispatcher.registerHandler("ReserveNow", reserve, false));

    peertest::NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Link link;
    link.recorder.handler = [&](const std::string& action, const rapidjson::Value& payload,
                                rapidjson::Document& response, std::string& error_code,
                                std::string& error_message) {
        return dispatcher.dispatchMessage(action, payload, response, error_code, error_message);
    };
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());
    ASSERT_TRUE(csms.waitFor("connected"));

    csms.command(std::string(R"({"cmd":"call","method":")") + param.method + R"(","params":)" + param.params +
                 "}");
    if (std::string(param.error_code).empty()) {
        auto result = csms.waitFor("callResult");
        ASSERT_TRUE(result);
        EXPECT_EQ(jsonText((*result)["result"]), R"({"status":"Accepted"})");
    } else {
        auto error = csms.waitFor("callError");
        ASSERT_TRUE(error);
        EXPECT_EQ(peertest::text(*error, "code"), param.error_code) << jsonText(*error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CentralSystemCallsChargePointTest,
    ::testing::Values(
        RemoteCallCase{"Accepted", "Reset", R"({"type":"Soft"})", Owner::Accept, ""},
        RemoteCallCase{"NotRegistered", "GetLocalListVersion", R"({})", Owner::Accept, "NotImplemented"},
        RemoteCallCase{"OwnerRefusesWithCode", "Reset", R"({"type":"Soft"})", Owner::RefuseWithCode,
                       "PropertyConstraintViolation"},
        RemoteCallCase{"OwnerRefusesWithoutCode", "Reset", R"({"type":"Soft"})", Owner::RefuseWithoutCode,
                       "InternalError"},
        RemoteCallCase{"OwnerThrows", "Reset", R"({"type":"Soft"})", Owner::Throw, "InternalError"},
        RemoteCallCase{
            "ConverterThrows", "ReserveNow",
            R"({"connectorId":3000000000,"expiryDate":"2024-01-31T23:59:59Z","idTag":"TAG","reservationId":1})",
            Owner::Accept, "TypeConstraintViolation"}),
    [](const ::testing::TestParamInfo<RemoteCallCase>& info) { return info.param.name; });
