// The status push against components that emit from their own threads, some while holding
// their own locks (which the status push reads): button, card and charge-point events and
// device configuration changes race a publisher that pushes every millisecond. A push or a
// component that stalls for 2 s fails the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/event/rfid_events.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/ws/kesl_websocket_service.h"
#include "scratch_dir.h"
#include "ws_test_support.h"

namespace {

using kesl::cp::CPEventData;
using kesl::cp::CPEventE;
using kesl::cp::InternalId;
using wstest::Clock;

// Runs a real websocket server with one client while four threads emit button, card, charge-point
// and device configuration changes as fast as their pacing allows. Each thread counts its rounds
// in its own atomic slot, and the main thread polls these counts and the client's message count
// for three seconds. The server has to be in the slot and the client connected before the threads
// start. At the end the threads are joined first, since they use locals of the test by reference,
// and only then is the server taken out of the slot.
TEST(WebsocketStress, PushesKeepFlowingWhileComponentsEmitFromTheirThreads) {
    testdir::ScratchDir dir;
    ASSERT_EQ(kesl::ConfigManager::instance().init(dir / "config.json"), zyl::ErrorE::Ok);
    kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
    const InternalId cpId(901);
    ASSERT_EQ(cps.registerCP(cpId, kesl::cp::common::CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
    {
        // The callback is replaced under the manager's own mutex, the same one the button thread
        // holds while it emits.
        zyl::LockGuard<zyl::Mutex> guard(cps.mutex);
        cps.eventCallback = [](CPEventData const&) { kesl::ws::requestStatusPush(); };
    }

    kesl::ws::WebsocketSettings settings = wstest::freePortSettings();
    settings.publishPeriodMs = 1;
    wstest::Server server(settings);
    kesl::ws::websocketSlot().install(&server.service);
    wstest::WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("a", server.url());
    ASSERT_TRUE(clients.opened("a"));

    std::atomic<bool> stop{false};
    // Keeps the log volume sane; thousands of rounds per thread remain.
    auto pace = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    std::atomic<uint64_t> rounds[4] = {};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (bool pressed = true; !stop; pressed = !pressed, ++rounds[0], pace()) {
            // Emitting with the mutex held is the point here: if emit waited for a publisher that
            // needs this mutex, neither could go on.
            zyl::LockGuard<zyl::Mutex> guard(cps.mutex);
            kesl::ws::emit(kesl::ButtonEvent(17, pressed, 0));
        }
    });
    threads.emplace_back([&] {
        for (uint64_t i = 0; !stop; ++i, ++rounds[1], pace()) {
            // Even rounds emit with the timer manager's lock held, odd rounds without it, so both
            // ways are raced.
            if (i % 2 == 0) {
                zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
                kesl::ws::emit(kesl::rfid::RFIDCardPendingEvent("04AA"));
            } else {
                kesl::ws::emit(kesl::rfid::RFIDCardAcceptedEvent("04AA", {InternalId(901)}));
            }
        }
    });
    threads.emplace_back([&] {
        for (uint64_t i = 0; !stop; ++i, ++rounds[2], pace()) {
            CPEventData event;
            event.internalId = cpId;
            // Even rounds change the connection and odd ones the power. Rounds 0, 4, 8 go online
            // and 2, 6, 10 offline, so each connection event differs from the one before.
            event.event = i % 2 == 0 ? CPEventE::ConnectionStateChanged : CPEventE::PowerUpdate;
            event.connectionState = i % 4 == 0 ? kesl::cp::common::ConnectionStateE::online
                                               : kesl::cp::common::ConnectionStateE::offline;
            event.availablePower = static_cast<float>(i % 1000);
            cps.handleCPEvent(event);
        }
    });
    threads.emplace_back([&] {
        kesl::DeviceManager& device = kesl::DeviceManager::instance();
        for (uint64_t i = 0; !stop; ++i, ++rounds[3], pace()) {
            kesl::DeviceSet set = device.deviceGet().config;
            set.deactivate.set(i % 2 == 0);
            device.deviceSet(set, false);
        }
    });

    // Watchdog: pushes must keep reaching the client, and every thread must keep going.
    const auto end = Clock::now() + std::chrono::seconds(3);
    int lastMessages = clients.count("message");
    uint64_t last[4] = {};
    auto lastProgress = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int messages = clients.count("message");
        bool moved = messages > lastMessages;
        for (int i = 0; i < 4; ++i) {
            const uint64_t now = rounds[i].load();
            // A poll counts as progress only if the message count and all four round counts rose
            // since the previous poll. One stuck thread is enough to let the 2 s run out, even if
            // the others go on. The last values are stored on every poll, whether or not it moved.
            moved = moved && now > last[i];
            last[i] = now;
        }
        lastMessages = messages;
        if (moved) {
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > std::chrono::seconds(2)) {
            std::fprintf(stderr, "stall: no push or no component progress for 2 s (messages %d, rounds %llu %llu %llu %llu)\n",
                         messages, static_cast<unsigned long long>(last[0]), static_cast<unsigned long long>(last[1]),
                         static_cast<unsigned long long>(last[2]), static_cast<unsigned long long>(last[3]));
            std::_Exit(1);  // a deadlock cannot be unwound
        }
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    // The slot was given a pointer to a service owned by this scope, so it is cleared before the
    // server is destroyed.
    kesl::ws::websocketSlot().uninstall(&server.service);
    // A low floor for 3 s of pushes, so that a slow machine still passes.
    EXPECT_GT(clients.count("message"), 10);
    cps.unregisterCP(cpId);
}

}  // namespace
