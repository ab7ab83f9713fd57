// The 1.6 converter registry: every key in both tables, typed lookups, private clones.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cs_converters.h"
#include "messages/ocpp16/firmware_messages.h"
#include "messages/ocpp16/iso15118_messages.h"
#include "messages/ocpp16/local_list_messages.h"
#include "messages/ocpp16/log_firmware_messages.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/reservation_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "messages/ocpp16/smart_charging_messages.h"
#include "messages/ocpp16/trigger_messages.h"

using namespace ocpp::messages::ocpp16;

namespace {

// Table A keys are their action's wire name; table B keys are the ISO 15118 record names.
#define OCPP16_KEYS(X)                                                                             \
    X(Authorize) \
    X(BootNotification) \
    X(CancelReservation) \
    X(CertificateSigned) \
    X(ChangeAvailability) \
    X(ChangeConfiguration) \
    X(ClearCache) \
    X(ClearChargingProfile) \
    X(DataTransfer) \
    X(DeleteCertificate) \
    X(DiagnosticsStatusNotification) \
    X(ExtendedTriggerMessage) \
    X(FirmwareStatusNotification) \
    X(Get15118EVCertificate) \
    X(GetCertificateStatus) \
    X(GetCompositeSchedule) \
    X(GetConfiguration) \
    X(GetDiagnostics) \
    X(GetInstalledCertificateIds) \
    X(GetLocalListVersion) \
    X(GetLog) \
    X(Heartbeat) \
    X(InstallCertificate) \
    X(Iso15118Authorize) \
    X(Iso15118GetInstalledCertificateIds) \
    X(Iso15118InstallCertificate) \
    X(Iso15118TriggerMessage) \
    X(LogStatusNotification) \
    X(MeterValues) \
    X(RemoteStartTransaction) \
    X(RemoteStopTransaction) \
    X(ReserveNow) \
    X(Reset) \
    X(SecurityEventNotification) \
    X(SendLocalList) \
    X(SetChargingProfile) \
    X(SignCertificate) \
    X(SignedFirmwareStatusNotification) \
    X(SignedUpdateFirmware) \
    X(StartTransaction) \
    X(StatusNotification) \
    X(StopTransaction) \
    X(TriggerMessage) \
    X(UnlockConnector) \
    X(UpdateFirmware) \

// The ASSERT lines return from this helper alone, so a key that finds nothing ends its own checks
// and the calling test goes on with the next key. Streaming the key into each message tells which
// of the many calls failed.
template <typename Req, typename Conf>
void expectBothTables(const MessagesConverter& registry, const std::string& key) {
    // The record type is a template argument and the key a run-time string, so a lookup succeeds
    // when both fit. A null pointer, not an exception, is the expected answer for a mismatch.
    auto request = registry.getRequestConverter<Req>(key);
    auto response = registry.getResponseConverter<Conf>(key);
    ASSERT_TRUE(request) << key;
    ASSERT_TRUE(response) << key;
    // A request record is not found in the response table, nor the reverse
    EXPECT_FALSE(registry.getResponseConverter<Req>(key)) << key;
    EXPECT_FALSE(registry.getRequestConverter<Conf>(key)) << key;
}

}  // namespace

// The key list is expanded into one call per entry: token pasting builds the record types and
// stringizing builds the key. Reset becomes expectBothTables<ResetReq, ResetConf>(registry,
// "Reset"), so an entry has to match its record names letter for letter.
TEST(MessagesConverterTest, EveryKeyHasBothConvertersOfItsRecords) {
    const MessagesConverter registry;
    // Counts the expanded entries. An entry added to or removed from the list needs the expected
    // 45 changed with it, so a key cannot drop out of the list unnoticed.
    size_t keys = 0;
#define OCPP16_EXPECT(KEY)                                                 \
    expectBothTables<KEY##Req, KEY##Conf>(registry, #KEY);          \
    ++keys;
    OCPP16_KEYS(OCPP16_EXPECT)
#undef OCPP16_EXPECT
    EXPECT_EQ(keys, 45u);
}

TEST(MessagesConverterTest, UnknownKeysAndForeignRecordsFindNothing) {
    const MessagesConverter registry;
    // Keys match exactly: a different case, a trailing blank or the empty string gives null, with
    // no trimming or folding.
    for (const std::string key : {"", "authorize", "AUTHORIZE", "Authorize ", "Iso15118authorize", "Nope"}) {
        EXPECT_FALSE(registry.getRequestConverter<AuthorizeReq>(key)) << key;
        EXPECT_FALSE(registry.getResponseConverter<AuthorizeConf>(key)) << key;
    }
    // The ISO 15118 messages share their wire names with table A actions but not their keys
    EXPECT_TRUE(registry.getRequestConverter<AuthorizeReq>(AUTHORIZE_ACTION));
    // The wire name leads to the plain record, so asking for the ISO 15118 record under it gives
    // null. Callers have to use the record name as key, as the next line does.
    EXPECT_FALSE(registry.getRequestConverter<Iso15118AuthorizeReq>(ISO15118_AUTHORIZE_ACTION));
    EXPECT_TRUE(registry.getRequestConverter<Iso15118AuthorizeReq>("Iso15118Authorize"));
    EXPECT_FALSE(registry.getRequestConverter<AuthorizeReq>("Iso15118Authorize"));
    EXPECT_FALSE(registry.getRequestConverter<Iso15118TriggerMessageReq>(TRIGGER_MESSAGE_ACTION));
    EXPECT_FALSE(registry.getResponseConverter<Iso15118InstallCertificateConf>(INSTALL_CERTIFICATE_ACTION));
    EXPECT_FALSE(
        registry.getResponseConverter<Iso15118GetInstalledCertificateIdsConf>(GET_INSTALLED_CERTIFICATE_IDS_ACTION));
}

TEST(MessagesConverterTest, ClonesAreDistinctAndOutliveTheRegistry) {
    // Declared outside the block so that this clone is still held when the registry is destroyed
    // at the closing brace.
    std::unique_ptr<ocpp::messages::IMessageConverter<HeartbeatConf>> kept;
    {
        const MessagesConverter registry;
        auto first = registry.getResponseConverter<HeartbeatConf>(HEARTBEAT_ACTION);
        auto second = registry.getResponseConverter<HeartbeatConf>(HEARTBEAT_ACTION);
        // Both must be non-null before the pointers are compared, and the second is dereferenced
        // at the end of the test.
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        // Destroys one clone while the other and the registry live on. If they shared one object,
        // the later lookup or the final fromJson would touch freed memory.
        first.reset();
        kept = std::move(second);
        // The registry's own converter is still intact after a clone died
        EXPECT_TRUE(registry.getResponseConverter<HeartbeatConf>(HEARTBEAT_ACTION));
    }
    // A clone is the caller's: it works after the registry is gone (ASan checks the rest)
    rapidjson::Document payload;
    payload.Parse(R"({"currentTime":"2026-12-27T04:00:00Z"})");
    HeartbeatConf record;
    std::string code;
    std::string message;
    EXPECT_TRUE(kept->fromJson(payload, record, code, message)) << code << " " << message;
}
