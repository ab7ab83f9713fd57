/*
 * Compares the enumeration text tables with the enumerations in the installed OCPP 2.0.1 JSON
 * schemas, in both directions and by position. The tables have different enum types, so each is
 * wrapped to work on plain 32-bit numbers and kept in one map under its schema name. The schema
 * folder is read again by each test that needs it, and a text's index in the schema is the number
 * the table must give it. Further tests cover near misses, the fallback for unknown text, and a
 * table in which a text occurs twice.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ocpp20/device_model_enums.h"
#include "ocpp20/firmware_display_enums.h"
#include "ocpp20/monitoring_enums.h"
#include "ocpp20/network_profile_enums.h"
#include "ocpp20/provisioning_enums.h"
#include "ocpp20/security_enums.h"
#include "ocpp20/smart_charging_enums.h"
#include "ocpp20/transaction_enums.h"

using namespace ocpp::types;
using namespace ocpp::types::ocpp20;

namespace {

namespace fs = std::filesystem;

// Joined by the compiler from adjacent literals, so KESL_SOURCE_DIR must be defined by the build
// as a quoted string.
const std::string SCHEMAS = KESL_SOURCE_DIR "/schemas/ocpp20/";

/** One text table seen through the enumeration's numbers */
struct AnyTable {
    std::function<std::string(std::int32_t)> toString;
    std::function<std::int32_t(const std::string&)> fromString;
    // Returns whether the text was found and writes the number only then; the length is explicit,
    // so the text may hold or lack a terminator.
    std::function<bool(const char*, std::size_t, std::int32_t&)> find;
};

// Hides the enum type behind casts so that one loop can walk all the tables. The lambdas keep a
// reference to the table, not a copy, so it must outlive the returned object; a temporary would
// leave them dangling.
template <typename E>
AnyTable erase(const EnumToStringFromString<E>& table) {
    return AnyTable{
        [&table](std::int32_t value) { return table.toString(static_cast<E>(value)); },
        [&table](const std::string& text) { return static_cast<std::int32_t>(table.fromString(text)); },
        [&table](const char* text, std::size_t length, std::int32_t& value) {
            // Starts from the caller's number, so that a failed lookup hands the same number back.
            // Starting from a fixed value would hide whether find leaves its output alone.
            E found = static_cast<E>(value);
            const bool ok = table.find(text, length, found);
            value = static_cast<std::int32_t>(found);
            return ok;
        },
    };
}

// TABLE(Data) becomes the pair "DataEnumType" and erase(DataEnumTypeHelper), so the map key and
// the table cannot drift apart.
#define TABLE(NAME) \
    { #NAME "EnumType", erase(NAME##EnumTypeHelper) }

const std::map<std::string, AnyTable>& tables() {
    // Built once, on the first call, and shared by the tests. A key listed twice would be dropped
    // silently by the map; a forgotten one shows up as a schema without a table.
    static const std::map<std::string, AnyTable> all{
        TABLE(Attribute),
        TABLE(Data),
        TABLE(Mutability),
        TABLE(GetVariableStatus),
        TABLE(SetVariableStatus),
        TABLE(ComponentCriterion),
        TABLE(ReportBase),
        TABLE(GenericDeviceModelStatus),

        TABLE(Monitor),
        TABLE(MonitoringBase),
        TABLE(MonitoringCriterion),
        TABLE(SetMonitoringStatus),
        TABLE(ClearMonitoringStatus),
        TABLE(EventNotification),
        TABLE(EventTrigger),

        TABLE(ChargingProfileKind),
        TABLE(ChargingProfilePurpose),
        TABLE(ChargingRateUnit),
        TABLE(RecurrencyKind),
        TABLE(ChargingLimitSource),
        TABLE(ChargingProfileStatus),
        TABLE(ClearChargingProfileStatus),
        TABLE(GetChargingProfileStatus),
        TABLE(CostKind),
        TABLE(EnergyTransferMode),
        TABLE(NotifyEVChargingNeedsStatus),

        TABLE(OCPPInterface),
        TABLE(OCPPTransport),
        TABLE(OCPPVersion),
        TABLE(VPN),
        TABLE(APNAuthentication),
        TABLE(SetNetworkProfileStatus),

        TABLE(BootReason),
        TABLE(RegistrationStatus),
        TABLE(Reset),
        TABLE(ResetStatus),
        TABLE(DataTransferStatus),
        TABLE(GenericStatus),
        TABLE(ChangeAvailabilityStatus),
        TABLE(OperationalStatus),
        TABLE(ConnectorStatus),
        TABLE(MessageTrigger),
        TABLE(TriggerMessageStatus),
        TABLE(UnlockStatus),

        TABLE(AuthorizationStatus),
        TABLE(AuthorizeCertificateStatus),
        TABLE(IdToken),
        TABLE(ClearCacheStatus),
        TABLE(SendLocalListStatus),
        TABLE(Update),
        TABLE(RequestStartStopStatus),
        TABLE(TransactionEvent),
        TABLE(TriggerReason),
        TABLE(Reason),
        TABLE(ChargingState),
        TABLE(Measurand),
        TABLE(Phase),
        TABLE(ReadingContext),
        TABLE(Location),
        TABLE(ReserveNowStatus),
        TABLE(CancelReservationStatus),
        TABLE(ReservationUpdateStatus),
        TABLE(Connector),

        TABLE(CertificateAction),
        TABLE(CertificateSignedStatus),
        TABLE(CertificateSigningUse),
        TABLE(DeleteCertificateStatus),
        TABLE(GetCertificateIdUse),
        TABLE(GetCertificateStatus),
        TABLE(GetInstalledCertificateStatus),
        TABLE(HashAlgorithm),
        TABLE(InstallCertificateStatus),
        TABLE(InstallCertificateUse),
        TABLE(Iso15118EVCertificateStatus),

        TABLE(FirmwareStatus),
        TABLE(PublishFirmwareStatus),
        TABLE(UnpublishFirmwareStatus),
        TABLE(UpdateFirmwareStatus),
        TABLE(Log),
        TABLE(LogStatus),
        TABLE(UploadLogStatus),
        TABLE(MessageFormat),
        TABLE(MessagePriority),
        TABLE(MessageState),
        TABLE(DisplayMessageStatus),
        TABLE(ClearMessageStatus),
        TABLE(GetDisplayMessagesStatus),
        TABLE(CustomerInformationStatus),
    };
    return all;
}

#undef TABLE

/** definitions.*EnumType.enum of every installed schema; a name defined twice must agree */
std::map<std::string, std::vector<std::string>> schemaEnumerations() {
    std::map<std::string, std::vector<std::string>> found;
    // Non-fatal, because a fatal GoogleTest assertion needs a function returning void. The
    // explicit return below is therefore what stops the directory iterator from throwing on a
    // missing folder.
    EXPECT_TRUE(fs::is_directory(SCHEMAS)) << "schemas not installed: run scripts/install-deps.sh";
    if (!fs::is_directory(SCHEMAS)) {
        return found;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(SCHEMAS)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        rapidjson::Document doc;
        doc.Parse(content.str().c_str());
        EXPECT_FALSE(doc.HasParseError()) << entry.path();
        // A parse error has already been recorded as a failure; skipping the file lets the rest
        // still be compared. A schema without definitions is simply passed over.
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("definitions")) {
            continue;
        }
        for (const auto& def : doc["definitions"].GetObject()) {
            const std::string name = def.name.GetString();
            const std::string suffix = "EnumType";
            // The size test comes first because the subtraction after it is unsigned and would
            // wrap for a name shorter than the suffix. For DataEnumType, 12 minus 8 starts the
            // comparison at index 4.
            if ((name.size() <= suffix.size()) ||
                (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) ||
                !def.value.IsObject() || !def.value.HasMember("enum")) {
                continue;
            }
            std::vector<std::string> texts;
            for (const auto& text : def.value["enum"].GetArray()) {
                texts.emplace_back(text.GetString());
            }
            const auto known = found.find(name);
            if (known == found.end()) {
                found.emplace(name, texts);
            } else {
                // Vectors compare element by element, so a different order fails as well.
                // Directory order is unspecified, so the file named here is just whichever was
                // read later.
                EXPECT_EQ(known->second, texts) << name << " differs in " << entry.path();
            }
        }
    }
    return found;
}

std::string changeCase(std::string text, bool upper) {
    for (char& c : text) {
        // The character functions are undefined for negative values other than EOF, which a plain
        // char can hold for non-ASCII bytes.
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    }
    return text;
}

}  // namespace

TEST(Ocpp20Enums, SameNamesTextsAndOrderAsTheInstalledSchemas) {
    const auto schemas = schemaEnumerations();
    // Guards against a partial or empty installation, which would otherwise leave the first loop
    // with little or nothing to check. The two loops then prove a one-to-one match between schemas
    // and tables.
    ASSERT_EQ(schemas.size(), 88u);
    for (const auto& schema : schemas) {
        EXPECT_EQ(tables().count(schema.first), 1u) << schema.first << " has no table";
    }
    for (const auto& named : tables()) {
        SCOPED_TRACE(named.first);
        const auto schema = schemas.find(named.first);
        // Fatal because the iterator is dereferenced next; one table without a schema ends the
        // whole test.
        ASSERT_NE(schema, schemas.end()) << "not an enumeration of the schemas";
        const std::vector<std::string>& texts = schema->second;
        const AnyTable& table = named.second;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::int32_t number = static_cast<std::int32_t>(i);
            EXPECT_EQ(table.toString(number), texts[i]) << number;
            EXPECT_EQ(table.fromString(texts[i]), number) << texts[i];
            // Minus one is no valid row, so even for row 0 the lookup has to write the number
            // itself to pass.
            std::int32_t value = -1;
            EXPECT_TRUE(table.find(texts[i].data(), texts[i].size(), value)) << texts[i];
            EXPECT_EQ(value, number) << texts[i];
        }
        // One past the last schema text must be empty, which catches a table with an extra row
        // that the loop above would not visit.
        EXPECT_EQ(table.toString(static_cast<std::int32_t>(texts.size())), "");
        EXPECT_EQ(table.toString(-1), "");
    }
}

TEST(Ocpp20Enums, OnlyExactWholeTextsAreFound) {
    const auto schemas = schemaEnumerations();
    for (const auto& named : tables()) {
        SCOPED_TRACE(named.first);
        const auto schema = schemas.find(named.first);
        ASSERT_NE(schema, schemas.end());
        const std::vector<std::string>& texts = schema->second;
        for (const std::string& text : texts) {
            // Built from each valid text by one small change. The last one needs std::string(1,
            // '\0'), since appending the literal "\0" would add no character at all.
            const std::string near[] = {
                "",
                changeCase(text, false),          // wrong case
                changeCase(text, true),           //
                " " + text,                       // padding
                text + " ",                       //
                text.substr(0, text.size() - 1),  // a prefix
                text + std::string(1, '\0'),      // the length counts, not a terminator
            };
            for (const std::string& wrong : near) {
                if (std::find(texts.begin(), texts.end(), wrong) != texts.end()) {
                    continue;  // "W" upper-cased is still "W"
                }
                // An arbitrary marker that the failed lookup must leave in place; it works only
                // because the wrapper passes the caller's number in.
                std::int32_t value = 77;
                EXPECT_FALSE(named.second.find(wrong.data(), wrong.size(), value)) << '"' << wrong << '"';
                EXPECT_EQ(value, 77) << "a failed lookup changed the value";
            }
        }
        // The length bounds the text: no terminator is needed after it
        const std::string longer = texts.back() + "tail";
        std::int32_t value = -1;
        // Passes the length of the last text only, so "tail" must be ignored and the last row
        // found.
        EXPECT_TRUE(named.second.find(longer.data(), texts.back().size(), value));
        EXPECT_EQ(value, static_cast<std::int32_t>(texts.size() - 1));
    }
}

// Guards the reading path that cannot report failure: fromString has to return some number, and it
// must not be one that means consent.
TEST(Ocpp20Enums, UnknownTextNeverReadsAsAccepted) {
    // The second row everywhere, except that a registration falls back to Rejected
    for (const auto& named : tables()) {
        SCOPED_TRACE(named.first);
        const AnyTable& table = named.second;
        const std::int32_t fallback = table.fromString("NotAText");
        EXPECT_EQ(table.fromString(""), fallback);
        EXPECT_NE(table.toString(fallback), "Accepted");
        // Checked by text, not by number, because this table does not follow the second-row rule.
        if (named.first == "RegistrationStatusEnumType") {
            EXPECT_EQ(table.toString(fallback), "Rejected");
        } else {
            EXPECT_EQ(fallback, 1);
        }
    }
}

// Uses a small table of its own in which "a" belongs to both 0 and 2. Each number keeps its text,
// but the text leads back to 2, the later row, and both lookups must agree on that.
TEST(EnumToStringFromString, RepeatedTextKeepsTheLaterValueAndFindAgrees) {
    enum class E : std::int32_t { A = 0, B = 1, C = 2 };
    const EnumToStringFromString<E> table({{E::A, "a"}, {E::B, "b"}, {E::C, "a"}});
    EXPECT_EQ(table.toString(E::A), "a");
    EXPECT_EQ(table.toString(E::C), "a");
    EXPECT_EQ(table.fromString("a"), E::C);
    // Starts at the row that does not match, so neither an untouched value nor the earlier row A
    // could pass for C.
    E value = E::B;
    EXPECT_TRUE(table.find("a", 1, value));
    EXPECT_EQ(value, E::C);
}
