// The OCPP 2.0.1 converter registry over every action, and the schema registry on scratch copies
// of the installed schemas
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"
#include "messages/ocpp20/messages_validator20.h"
#include "ocpp20_records_support.h"
#include "schema_registry_fixture.h"
#include "tools/json/json_validator.h"

namespace fs = std::filesystem;
using namespace ocpp::messages::ocpp20;

namespace {

// Expands the shared action list through a one-off macro, so an action added to the list joins the
// loops of the schema tests by itself. The totals written out as numbers in the tests (64, 41, 24,
// 128) do not follow and have to be raised by hand.
std::vector<std::string> allActions() {
    std::vector<std::string> actions;
#define NAME(CONSTANT, Name, INCOMING, OUTGOING) actions.push_back(CONSTANT##_ACTION);
    OCPP20_ACTIONS(NAME)
#undef NAME
    return actions;
}

/** Reads a payload with a converter and writes the record back: the text, or what failed */
template <typename T>
std::string throughConverter(ocpp::messages::IMessageConverter<T>& converter, const std::string& json) {
    rapidjson::Document in;
    in.Parse(json.c_str());
    // Value-initialised, so members the payload leaves out do not start with indeterminate
    // contents before they are written back.
    T record{};
    std::string code;
    std::string message;
    if (!converter.fromJson(in, record, code, message)) {
        return code + ": " + message;
    }
    rapidjson::Document out;
    out.SetObject();
    // The allocator belongs to the local document, so it is handed over anew in each call before
    // toJson builds any values with it.
    converter.setAllocator(&out.GetAllocator());
    return converter.toJson(record, out) ? records20::text(out) : "write failed";
}

// The macro body runs once per listed action, because each one has its own record types and a
// plain loop could not name them. typeid is applied to the dereferenced pointer and so yields the
// dynamic class, which catches an action registered with another action's converter. The two live
// clones of the same request must have different addresses.
TEST(Ocpp20ConverterRegistry, EveryActionGivesFreshClonesOfItsOwnClasses) {
    const MessagesConverter20 registry;
    std::size_t checked = 0;
#define CHECK_ACTION(CONSTANT, Name, INCOMING, OUTGOING)                                      \
    {                                                                                         \
        auto request = registry.getRequestConverter<Name##Req>(CONSTANT##_ACTION);            \
        auto again = registry.getRequestConverter<Name##Req>(CONSTANT##_ACTION);              \
        auto response = registry.getResponseConverter<Name##Conf>(CONSTANT##_ACTION);         \
        ASSERT_TRUE(request&& again&& response) << #Name;                                     \
        EXPECT_EQ(typeid(*request), typeid(Name##ReqConverter)) << #Name;                     \
        EXPECT_EQ(typeid(*response), typeid(Name##ConfConverter)) << #Name;                   \
        EXPECT_NE(request.get(), again.get()) << #Name;                                       \
        /* the other table's record type under the same name is not handed out */             \
        EXPECT_FALSE((registry.getRequestConverter<Name##Conf>(CONSTANT##_ACTION))) << #Name; \
        EXPECT_FALSE((registry.getResponseConverter<Name##Req>(CONSTANT##_ACTION))) << #Name; \
        checked++;                                                                            \
    }
    OCPP20_ACTIONS(CHECK_ACTION)
#undef CHECK_ACTION
    EXPECT_EQ(checked, 64u);

    // A clone is used and dropped: its twin and the registered converter stay usable
    const std::string payload = R"({"reservationId":3,"reservationUpdateStatus":"Removed"})";
    // Both clones exist before either is used. The first is used and destroyed, then the second
    // must still work, and the third shows that the registry can still clone. The comparison is on
    // text, so the payload has to list its members in the order the converter writes them.
    auto first = registry.getRequestConverter<ReservationStatusUpdateReq>(RESERVATIONSTATUSUPDATE_ACTION);
    auto second = registry.getRequestConverter<ReservationStatusUpdateReq>(RESERVATIONSTATUSUPDATE_ACTION);
    EXPECT_EQ(throughConverter(*first, payload), payload);
    first.reset();
    EXPECT_EQ(throughConverter(*second, payload), payload);
    auto third = registry.getRequestConverter<ReservationStatusUpdateReq>(RESERVATIONSTATUSUPDATE_ACTION);
    EXPECT_EQ(throughConverter(*third, payload), payload);
}

// A lookup must match both the name and the record type. The names tried differ from a registered
// one by case, by a trailing space or by being only its beginning, or belong to no 2.0.1 action,
// such as RemoteStartTransaction from OCPP 1.6. A miss gives an empty pointer.
TEST(Ocpp20ConverterRegistry, OnlyExactNamesAndTheirRecordTypesAreFound) {
    const MessagesConverter20 registry;
    for (const std::string& name :
         {std::string(), std::string("reservenow"), std::string("RESERVENOW"), std::string("ReserveNow "),
          std::string("Reserve"), std::string("RemoteStartTransaction"), std::string("Iso15118Authorize")}) {
        EXPECT_FALSE(registry.getRequestConverter<ReserveNowReq>(name)) << name;
        EXPECT_FALSE(registry.getResponseConverter<ReserveNowConf>(name)) << name;
    }
    EXPECT_TRUE(registry.getRequestConverter<ReserveNowReq>("ReserveNow"));
    // Another action's records under a registered name
    EXPECT_FALSE(registry.getRequestConverter<CancelReservationReq>("ReserveNow"));
    // Both the name and the record type are registered here, but not with each other; the lookup
    // has to come back empty rather than hand out a converter of the wrong type.
    EXPECT_FALSE(registry.getResponseConverter<AuthorizeConf>("TransactionEvent"));
}

TEST(Ocpp20ConverterRegistry, BuiltAndDestroyedAgainFreesEachConverterOnce) {
    // Under the address and leak sanitizers a converter freed twice, or not at all, fails the run
    for (int i = 0; i < 3; i++) {
        MessagesConverter20 registry;
        // Declared after the registry, so it is destroyed before it in each round: the clone and
        // the registered converter must each release only their own memory.
        auto kept = registry.getResponseConverter<TransactionEventConf>(TRANSACTIONEVENT_ACTION);
        ASSERT_TRUE(kept);
        // Lookups hand out converters without an allocator; the registered ones never get one
        rapidjson::Document out;
        out.SetObject();
        kept->setAllocator(&out.GetAllocator());
        TransactionEventConf conf{};
        conf.totalCost = 12.34f;
        ASSERT_TRUE(kept->toJson(conf, out));
        // The cost is held as a float and written as a double: the float nearest to 12.34 widens
        // to 12.34000015258789, so the expected text is not 12.34.
        EXPECT_EQ(records20::text(out), R"({"totalCost":12.34000015258789})");
    }
}

TEST(Ocpp20ActionList, DirectionsPickTheActionsOfEachSide) {
    std::vector<std::string> incoming;
    std::vector<std::string> outgoing;
// OCPP20_WHEN keeps its statement only if the direction flag of the action is set, so one pass
// fills both lists. An action may land in both: 41 + 24 is 65, one more than the 64 actions, and
// DataTransfer is the one checked on both sides below.
#define SIDES(CONSTANT, Name, INCOMING, OUTGOING)     \
    OCPP20_WHEN(INCOMING, incoming.push_back(#Name);) \
    OCPP20_WHEN(OUTGOING, outgoing.push_back(#Name);)
    OCPP20_ACTIONS(SIDES)
#undef SIDES
    EXPECT_EQ(incoming.size(), 41u);
    EXPECT_EQ(outgoing.size(), 24u);
    const auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // Received although the standard has the station send them; sent without a handler
    for (const char* name : {"Get15118EVCertificate", "GetCertificateStatus", "DataTransfer", "Reset"}) {
        EXPECT_TRUE(has(incoming, name)) << name;
    }
    for (const char* name : {"CostUpdated", "DataTransfer", "BootNotification", "StatusNotification"}) {
        EXPECT_TRUE(has(outgoing, name)) << name;
    }
    for (const char* name : {"CostUpdated", "Heartbeat", "TransactionEvent"}) {
        EXPECT_FALSE(has(incoming, name)) << name;
    }
    for (const char* name : {"Get15118EVCertificate", "GetCertificateStatus", "Reset"}) {
        EXPECT_FALSE(has(outgoing, name)) << name;
    }
}

class Ocpp20SchemaRegistry : public SchemaRegistryFixture {
protected:
    Ocpp20SchemaRegistry() : SchemaRegistryFixture("ocpp20") {}

    // Checks both directions of each action and carries on after a failure, so one run lists all
    // deviations. The failure text is the action name followed directly by true for the request or
    // false for the response.
    static void expectAll(const MessagesValidator20& validators, bool present) {
        for (const std::string& action : allActions()) {
            for (const bool request : {true, false}) {
                EXPECT_EQ(validators.getValidator(action, request) != nullptr, present) << action << request;
            }
        }
    }
};

TEST_F(Ocpp20SchemaRegistry, LoadsTheTwoSchemasOfEveryAction) {
    const fs::path folder = copySchemas("schemas");
    // The folder is given with and without a trailing slash, and both spellings must load the same
    // set.
    for (const std::string& path : {folder.string(), folder.string() + "/"}) {
        MessagesValidator20 validators;
        ASSERT_TRUE(validators.load(path)) << path;
        expectAll(validators, true);
        // Each direction has its own schema: a heartbeat answer is no heartbeat request
        rapidjson::Document answer;
        // One document is put to both validators of the same action. It must pass as the response
        // and fail as the request, which would show the two schemas being swapped or one being
        // used for both.
        answer.Parse(R"({"currentTime":"2024-01-31T12:34:56Z"})");
        EXPECT_TRUE(validators.getValidator("Heartbeat", false)->isValid(answer));
        EXPECT_FALSE(validators.getValidator("Heartbeat", true)->isValid(answer));
        for (const char* other : {"heartbeat", "", "Heartbeat ", "RemoteStartTransaction"}) {
            EXPECT_EQ(validators.getValidator(other, true), nullptr) << other;
            EXPECT_EQ(validators.getValidator(other, false), nullptr) << other;
        }
    }
    EXPECT_TRUE(errorLines().empty());
}

// Loading must go on past a bad file: load returns false, yet only the direction whose file is
// missing or broken lacks a validator. The cases cover a missing response, a broken response and a
// broken request.
TEST_F(Ocpp20SchemaRegistry, AMissingOrBrokenFileIsReportedAloneAndTheRestLoaded) {
    struct Case {
        std::string file;
        bool broken;  // present but not JSON
    };
    int index = 0;
    for (const Case& c : {Case{"HeartbeatResponse", false}, Case{"HeartbeatResponse", true},
                          Case{"UpdateFirmwareRequest", true}}) {
        // The index gives each case its own copy (set0, set1, set2), so the damage done for one
        // case does not reach the next.
        const fs::path folder = copySchemas("set" + std::to_string(index++));
        const fs::path file = folder / (c.file + ".json");
        if (c.broken) {
            std::ofstream(file, std::ios::trunc) << "{\"type\": \"object\",";
        } else {
            ASSERT_TRUE(fs::remove(file));
        }
        // Needed because the error lines are compared as a whole below; a line left from the
        // previous case would make the list too long.
        forgetLines();

        MessagesValidator20 validators;
        EXPECT_FALSE(validators.load(folder.string()));
        const bool request = c.file.find("Request") != std::string::npos;
        // Cuts the direction off the file name: "Request" has 7 letters and "Response" 8, so
        // HeartbeatResponse (17) leaves Heartbeat (9) and UpdateFirmwareRequest (21) leaves
        // UpdateFirmware (14).
        const std::string action = c.file.substr(0, c.file.size() - (request ? 7u : 8u));
        EXPECT_EQ(errorLines(), std::vector<std::string>{line(action, file)}) << c.file;
        EXPECT_EQ(validators.getValidator(action, request), nullptr) << c.file;
        EXPECT_NE(validators.getValidator(action, !request), nullptr) << c.file;
        for (const std::string& other : allActions()) {
            if (other != action) {
                EXPECT_NE(validators.getValidator(other, true), nullptr) << other;
                EXPECT_NE(validators.getValidator(other, false), nullptr) << other;
            }
        }
    }
}

TEST_F(Ocpp20SchemaRegistry, AMissingFolderFailsEveryFileAndAReloadStartsAfresh) {
    const fs::path folder = copySchemas("schemas");
    MessagesValidator20 validators;
    // The first load has to succeed, or the absence of validators after the second would not prove
    // that a reload drops the old ones.
    ASSERT_TRUE(validators.load(folder.string()));
    fs::remove_all(folder);
    EXPECT_FALSE(validators.load(folder.string()));
    expectAll(validators, false);
    const std::vector<std::string> lines = errorLines();
    // One line per file: 64 actions times two directions. The first and last lines also fix the
    // order, which follows the action list with the request before the response.
    ASSERT_EQ(lines.size(), 128u);
    EXPECT_EQ(lines.front(), line("Authorize", folder / "AuthorizeRequest.json"));
    EXPECT_EQ(lines.back(), line("UpdateFirmware", folder / "UpdateFirmwareResponse.json"));
}

TEST_F(Ocpp20SchemaRegistry, TheLineEscapesQuotesAndBackslashesOfThePath) {
    // The folder name contains one quote and one backslash, both of which need escaping inside a
    // quoted string of the error line.
    const fs::path folder = copySchemas("odd \"name\\");
    const fs::path file = folder / "ResetResponse.json";
    ASSERT_TRUE(fs::remove(file));
    MessagesValidator20 validators;
    EXPECT_FALSE(validators.load(folder.string()));
    const std::vector<std::string> lines = errorLines();
    EXPECT_EQ(lines, std::vector<std::string>{line("Reset", file)});
    ASSERT_EQ(lines.size(), 1u);
    // Spells out the escaped text literally instead of relying on the line() helper: the quote
    // appears as \" and the backslash as two backslashes. The size check above must come first,
    // since lines[0] needs an element.
    EXPECT_NE(lines[0].find("odd \\\"name\\\\/ResetResponse.json\""), std::string::npos) << lines[0];
}

TEST_F(Ocpp20SchemaRegistry, AnEmptyFolderIsTheWorkingDirectory) {
    const fs::path folder = copySchemas("schemas");
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    MessagesValidator20 validators;
    const bool loaded = validators.load("");
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked; the result of load waits in a local variable until then.
    fs::current_path(before);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(errorLines().empty());
    expectAll(validators, true);
}

}  // namespace
