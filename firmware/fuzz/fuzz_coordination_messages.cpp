// Coordination messages from peer stations: the input is taken as a JSON text and read by
// every message class of the election, group current, topological sync and sync sessions.
// No input breaks a reader, and a message that was read writes a JSON text that reads back
// to the same message.

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_support.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/sync_session_messages.h"
#include "kesl/coordination/topological_sync_messages.h"

namespace {

using namespace kesl::coordination;

template <typename Message>
void roundTrip(const nlohmann::json& input, const char* name) {
    Message first;
    if (!first.deserialize(input)) return;
    const nlohmann::json written = first.serialize();
    Message second;
    kesl::fuzz::check(second.deserialize(written), name, written.dump());
    kesl::fuzz::check(second.serialize() == written, name, written.dump());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json input = nlohmann::json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;
    roundTrip<ElectionBroadcastMessage>(input, "election broadcast");
    roundTrip<ElectionConflictMessage>(input, "election conflict");
    roundTrip<GroupSlaveStatusMessage>(input, "group slave status");
    roundTrip<GroupPowerAllocationMessage>(input, "group power allocation");
    roundTrip<GroupConfigSyncMessage>(input, "group config sync");
    roundTrip<CurrentStatusReportMessage>(input, "current status report");
    roundTrip<CurrentAllocationMessage>(input, "current allocation");
    roundTrip<TopologicalSyncRequestMessage>(input, "topological sync request");
    roundTrip<TopologicalSyncDataMessage>(input, "topological sync data");
    roundTrip<SyncInitMessage>(input, "sync init");
    roundTrip<SyncAuthResponseMessage>(input, "sync auth response");
    roundTrip<SyncDataHeaderMessage>(input, "sync data header");
    roundTrip<SyncDataChunkMessage>(input, "sync data chunk");
    roundTrip<SyncDataAckMessage>(input, "sync data ack");
    roundTrip<SyncCompleteMessage>(input, "sync complete");
    roundTrip<SyncResultMessage>(input, "sync result");
    TopologicalSyncDataMessage payload;
    if (syncPayloadFromJson(input, payload)) (void)syncPayloadToJson(payload);
    return 0;
}
