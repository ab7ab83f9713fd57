/*
 * Checks two small contracts of the service: which status word each listed error code yields, and
 * how a stop request behaves with and without a hook. The first test is a plain table walk; the
 * second shares the installed hook and a counter, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kesl/http/error_status.h"
#include "kesl/service/process_stop.h"

namespace {

std::atomic<int> g_stops{0};
void countStop() { g_stops.fetch_add(1); }

TEST(StatusWords, EveryCodeHasItsWord) {
    using E = zyl::ErrorE;
    const struct {
        int code;
        const char* word;
    } cases[] = {
        {1, "ok"},
        {6, "unauthorized"},
        {49, "unauthorized"},
        {7, "invalid_arguments"},
        {8, "invalid_arguments"},
        {11, "invalid_arguments"},
        {48, "invalid_arguments"},
        {66, "invalid_arguments"},
        {13, "resource_limit_reached"},
        {54, "resource_limit_reached"},
        {15, "resource_not_found"},
        {35, "resource_not_found"},
        {25, "operation_not_in_progress"},
        {26, "timeout"},
        {84, "timeout"},
        {28, "device_offline"},
        {70, "device_offline"},
        {71, "device_offline"},
        {72, "device_offline"},
        {36, "invalid_request"},
        {43, "invalid_request"},
        {44, "invalid_request"},
        {40, "invalid_state"},
        {45, "request_denied"},
        {53, "unknown_command"},
        {9, "general_error"},
        {73, "general_error"},
        {0, "general_error"},
        {200, "general_error"},
    };
    for (const auto& c : cases) {
        // The std::string makes this a comparison of text, not of pointers; a mismatch prints its
        // code and the loop goes on to the remaining rows.
        EXPECT_EQ(std::string(errorToStatusString(static_cast<E>(c.code))), c.word) << c.code;
    }
}

TEST(ProcessStop, CallsTheInstalledHookAndReportsItsAbsence) {
    // Cleared first, so the false below doesn't depend on what was installed before.
    kesl::service::setProcessStopHook(nullptr);
    EXPECT_FALSE(kesl::service::requestProcessStop());
    kesl::service::setProcessStopHook(&countStop);
    EXPECT_TRUE(kesl::service::requestProcessStop());
    // Exactly 1: the refused request counted nothing, and the accepted one ran the hook before
    // returning.
    EXPECT_EQ(g_stops.load(), 1);
    // The hook outlives this test, so a later request in the same process would still reach
    // countStop.
    kesl::service::setProcessStopHook(nullptr);
}

}  // namespace
