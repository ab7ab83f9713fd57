// The incident spool as left by an earlier run: the load keeps what it can use, and what it
// kept writes a spool that loads as the same incidents. (The dropped count is not compared:
// a batch handed out and given back does not keep it.)

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kesl/incident/incident_reporter.h"

namespace {

using kesl::incident::Batch;
using kesl::incident::IncidentReporter;

std::string text(const Batch& batch) {
    std::string out;
    for (const auto& incident : batch.incidents) out += IncidentReporter::incidentToJson(incident).dump() + "\n";
    return out;
}

Batch load(const std::string& path) {
    IncidentReporter reporter(path, [] { return uint64_t{1000}; }, [] { return uint64_t{1700000000}; });
    reporter.loadSpool();
    Batch batch = reporter.takePending();
    reporter.requeue(Batch(batch));  // rewrites the spool from what was loaded
    return batch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = kesl::fuzz::scratchDir() / "incident_spool.jsonl";
    kesl::fuzz::writeFile(path, data, size);
    const Batch first = load(path.string());
    const Batch second = load(path.string());
    kesl::fuzz::check(text(first) == text(second), "spool changed on the round trip:", text(first) + text(second));
    return 0;
}
