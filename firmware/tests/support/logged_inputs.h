// Inputs written into a stopped service's session journal as its input log holds them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "kesl/ocpp/session_input_codec.h"
#include "kesl/ocpp/session_journal.h"

namespace journaltest {

// Appended after the last run's inputs, unapplied, in one commit (`folder`: the station's ocpp/).
inline void logInputs(const std::filesystem::path& folder, const std::vector<kesl::session::SessionInput>& inputs) {
    kesl::SessionJournal journal;
    ASSERT_TRUE(journal.open(folder / kesl::SessionJournal::kFileName));
    kesl::SessionJournal::Batch batch;
    for (const kesl::session::SessionInput& input : inputs) batch.append(kesl::session::encodeInput(input));
    ASSERT_TRUE(journal.commit(batch));
}

}  // namespace journaltest
