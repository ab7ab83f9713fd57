// The wait for the worker's inputs that both OCPP services share, with the test as the worker.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kesl/ocpp/ocpp_service_shell.h"

namespace {

using std::chrono::milliseconds;

// No stack and no worker thread: the test takes the inputs as the worker does, its deciding
// marked before it takes one from the queue.
class PlayedShell : public kesl::OcppServiceShell {
public:
    PlayedShell() : OcppServiceShell("Test", "connector"), m_self(*this) {}

    uint32_t authorizeIdTag(const std::string&, kesl::protocol::IProtocolService::IdTokenTypeE) override { return 0; }
    kesl::protocol::CardBinding cardBinding(const std::string&) override { return {}; }
    std::string cardRefusal(const std::string&, uint32_t) override { return {}; }

    // One input is queued; `takenAtRead`: the worker takes it just as a waiter reads the queue
    void queue(bool takenAtRead) {
        m_queued = true;
        m_takenAtRead = takenAtRead;
    }
    void take() {
        m_taking = std::make_unique<Deciding>(m_self);
        m_queued = false;
    }
    void carriedOut() { m_taking.reset(); }

protected:
    void prepareStart() override {}
    bool createStack() override { return false; }
    void queueEvent(kesl::cp::CPEventData const&) override {}
    void processStatuses() override {}
    void workerTurn() override {}
    void planTurn(kesl::OcppNextDuty&) override {}
    kesl::OcppNextDuty::Clock::time_point dutyClock() const override { return kesl::OcppNextDuty::Clock::now(); }
    bool inputsQueued() const override {
        if (m_queued && m_takenAtRead) m_self.take();
        return m_queued;
    }
    void stopStack() override {}
    void releaseStack() override {}

private:
    PlayedShell& m_self;
    bool m_queued = false;
    bool m_takenAtRead = false;
    std::unique_ptr<Deciding> m_taking;
};

TEST(OcppServiceShell, AnInputWaitsFromItsQueueingToTheEndOfItsDecidingWhenEverTheWorkerTakesIt) {
    for (const bool takenAtRead : {false, true}) {
        SCOPED_TRACE(takenAtRead ? "taken as the queue is read" : "taken between two looks");
        PlayedShell shell;
        EXPECT_FALSE(shell.inputsWaiting());
        EXPECT_TRUE(shell.waitInputsTaken(milliseconds(0)));
        shell.queue(takenAtRead);
        // Taken between the reads of a look that reads the deciding mark first: the look would
        // find neither the input nor a worker deciding it
        EXPECT_TRUE(shell.inputsWaiting());
        EXPECT_FALSE(shell.waitInputsTaken(milliseconds(0)));
        if (!takenAtRead) shell.take();
        EXPECT_TRUE(shell.inputsWaiting());
        EXPECT_FALSE(shell.waitInputsTaken(milliseconds(0)));
        shell.carriedOut();
        EXPECT_FALSE(shell.inputsWaiting());
        EXPECT_TRUE(shell.waitInputsTaken(milliseconds(0)));
    }
}

}  // namespace
