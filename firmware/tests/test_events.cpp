/*
 * Drives the event queue and the event channel with small numbered test events and compares what
 * each receiver hands out, in order. Events come from four factories whose flags differ, go
 * through a source's emit or straight into a receiver, and are read back by one drain helper as id
 * and payload pairs. Log capture covers the paths that show themselves only by a message. The
 * threaded tests share sources and receivers between threads, set a stop flag only after the
 * publishers have joined, and drain once more before they count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kesl/event/event_channel.h"
#include "kesl/event/event_queue.h"
#include "log/logging.h"
#include "log_capture.h"

using zyl::event::EventBase;

namespace {

// A test event: id and flags as the real events use them, plus a payload.
class TestEvent : public zyl::event::SerializableEventBase {
public:
    // Both flags default to 0, so a plain event replaces a queued one of its id and is not kept
    // for later receivers.
    TestEvent(uint32_t id, int payload, uint32_t keepDuplicates = 0, uint32_t persistent = 0)
        : SerializableEventBase(id, keepDuplicates, persistent), m_payload(payload) {}

    // The copy constructor carries id, flags and payload over, so a clone compares equal to its
    // original once drained.
    zyl::UniquePtr<EventBase> clone() const override { return zyl::makeUnique<TestEvent>(*this); }
    nlohmann::json serialize() const override { return {{"id", id()}, {"payload", m_payload}}; }

    int payload() const { return m_payload; }

private:
    int m_payload;
};

// The four factories cover the flag combinations the tests need: ids 1 and 100 set no flag, id 30
// keeps duplicates, id 40 is persistent.
zyl::UniquePtr<EventBase> button(int payload) { return zyl::makeUnique<TestEvent>(1, payload); }
zyl::UniquePtr<EventBase> wsMessage(int payload) { return zyl::makeUnique<TestEvent>(30, payload, 1, 0); }
zyl::UniquePtr<EventBase> deviceStatus(int payload) { return zyl::makeUnique<TestEvent>(40, payload, 0, 1); }
zyl::UniquePtr<EventBase> rfid(int payload) { return zyl::makeUnique<TestEvent>(100, payload); }

// A plain copy of what matters in an event, so results can be compared after the event itself has
// been released.
struct Got {
    uint32_t id;
    int payload;
    bool operator==(const Got& o) const { return id == o.id && payload == o.payload; }
};

// Lets gtest print readable pairs when two lists differ.
std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{" << g.id << ", " << g.payload << "}";
}

// A template because the queue and the channel each have their own receiver type, and both offer
// receive().
template <typename Receiver>
std::vector<Got> drain(Receiver& receiver) {
    std::vector<Got> out;
    // The loop ends at the first empty result, so it takes what is queued now and does not wait.
    // The first dereference opens the result, the second the owning pointer. The unchecked cast
    // holds only because these tests emit nothing but TestEvent.
    while (auto event = receiver.receive()) {
        auto& test = static_cast<TestEvent&>(**event);
        out.push_back({test.id(), test.payload()});
    }
    return out;
}

// Keeps the per-event debug lines out of the console for bulk tests.
class QuietLog {
public:
    QuietLog() { logging::setLevel(logging::LvlE::Warning); }
    // Sets Debug outright instead of restoring an earlier level, so nesting two of these would
    // bring the debug lines back when the inner one ends.
    ~QuietLog() { logging::setLevel(logging::LvlE::Debug); }
};

}  // namespace

TEST(EventQueue, SameIdReplacesInPlaceUnlessDuplicatesAreKept) {
    zyl::event::EventSource source;
    auto receiver = source.createReceiver();

    source.emit(deviceStatus(1));
    source.emit(button(7));
    source.emit(wsMessage(1));
    source.emit(deviceStatus(2));  // replaces the first, keeps its place
    source.emit(wsMessage(2));     // both messages stay
    source.emit(rfid(1));
    source.emit(rfid(2));  // every RFID kind shares id 100

    // Status 2 sits in the first slot, which status 1 had opened, and card 2 has taken over the
    // slot of card 1. Only id 30 appears twice.
    EXPECT_EQ(drain(*receiver), (std::vector<Got>{{40, 2}, {1, 7}, {30, 1}, {30, 2}, {100, 2}}));
    EXPECT_FALSE(receiver->receive().hasValue());
}

TEST(EventQueue, ReplacementRemovesFurtherQueuedEventsOfTheSameId) {
    zyl::event::EventSource source;
    auto receiver = source.createReceiver();
    receiver->push(zyl::makeUnique<TestEvent>(5, 1, 1));
    receiver->push(zyl::makeUnique<TestEvent>(6, 0));
    receiver->push(zyl::makeUnique<TestEvent>(5, 2, 1));
    // The flag of the incoming event decides. Payload 3 does not keep duplicates, so it takes the
    // slot of payload 1 and payload 2 behind id 6 is removed, although both had been queued as
    // duplicates.
    receiver->push(zyl::makeUnique<TestEvent>(5, 3, 0));
    EXPECT_EQ(drain(*receiver), (std::vector<Got>{{5, 3}, {6, 0}}));
}

TEST(EventQueue, PersistentEventsReachLaterReceivers) {
    zyl::event::EventSource source;
    {
        testlog::LogCapture log;
        // Having no receiver is not a failure for emit, which still returns true.
        EXPECT_TRUE(source.emit(deviceStatus(1)));
        EXPECT_TRUE(
            log.contains(spdlog::level::debug, "No receivers registered, event will not be processed"));
        EXPECT_TRUE(
            log.contains(spdlog::level::debug, "No receiver processed the event, it will not be stored"));
    }
    source.emit(button(1));  // not persistent: gone

    auto first = source.createReceiver();
    // The status was emitted before this receiver existed and arrives on creation, while the
    // button is lost.
    EXPECT_EQ(drain(*first), (std::vector<Got>{{40, 1}}));

    source.emit(deviceStatus(2));
    auto second = source.createReceiver();
    // Only the newest status is stored per id: the second receiver sees 2 and never 1. The first
    // one gets the same status as a normal delivery.
    EXPECT_EQ(drain(*second), (std::vector<Got>{{40, 2}}));
    EXPECT_EQ(drain(*first), (std::vector<Got>{{40, 2}}));

    // The filter also applies to stored events handed over at creation, so the status waiting in
    // the source is refused here.
    auto noStatus = source.createReceiver([](EventBase& e) { return e.id() != 40; });
    EXPECT_TRUE(drain(*noStatus).empty());
}

TEST(EventQueue, FilterAndNullEvents) {
    zyl::event::EventSource source;
    auto noButtons = source.createReceiver([](EventBase& e) { return e.id() != 1; });
    auto all = source.createReceiver();

    testlog::LogCapture log;
    EXPECT_FALSE(source.emit(zyl::UniquePtr<EventBase>()));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Cannot emit null event"));
    EXPECT_FALSE(all->push(zyl::UniquePtr<EventBase>()));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Cannot push null event"));
    source.releaseReceiver(nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Cannot destroy null receiver"));

    // The push hook wakes a consumer for queued events only.
    int pushed = 0;
    // The counter is checked straight after the emits, so the hook has to run before emit returns.
    // The filter refuses the button, which leaves one call for the card.
    noButtons->setOnPush([&pushed] { ++pushed; });
    source.emit(button(1));
    source.emit(rfid(2));
    EXPECT_EQ(pushed, 1);
    EXPECT_EQ(drain(*noButtons), (std::vector<Got>{{100, 2}}));
    EXPECT_EQ(drain(*all), (std::vector<Got>{{1, 1}, {100, 2}}));

    // Every receiver refusing the event is reported (at debug: nobody is meant to act on it), but
    // emit still succeeds.
    all.reset();
    // Drops the earlier lines so that the check below can only match the next emit. With the other
    // receiver gone, the one left refuses id 1.
    log.clear();
    EXPECT_TRUE(source.emit(button(3)));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "No receiver processed the event"));
}

TEST(EventQueue, ReleasedAndOrphanedReceivers) {
    // Held by pointer so that the source can be destroyed in mid-test, before its receivers.
    auto source = std::make_unique<zyl::event::EventSource>();
    auto kept = source->createReceiver();
    auto released = source->createReceiver();
    // Releasing detaches the receiver but leaves the object with its owner, so it can still be
    // drained and simply stays empty.
    source->releaseReceiver(released.get());
    source->emit(button(1));
    EXPECT_TRUE(drain(*released).empty());

    source->emit(rfid(2));
    source.reset();  // receivers outlive their source and keep what they hold
    EXPECT_EQ(drain(*kept), (std::vector<Got>{{1, 1}, {100, 2}}));
    // Destroying receivers after their source must work too, so they may not reach back into it.
    kept.reset();
    released.reset();
}

TEST(EventQueue, FullQueueDropsTheOldestWithOneWarning) {
    QuietLog quiet;
    zyl::event::EventSource source;
    auto receiver = source.createReceiver();
    testlog::LogCapture log;
    constexpr int kExtra = 5;
    // Messages keep duplicates, so each one takes a slot of its own and the queue really fills.
    // Events that replace each other would never get it there.
    for (int i = 0; i < static_cast<int>(zyl::event::MAX_QUEUED_EVENTS) + kExtra; ++i) {
        source.emit(wsMessage(i));
    }
    int warnings = 0;
    for (const auto& line : log.lines()) {
        if (line.level == spdlog::level::warn && line.text.find("Event queue full") != std::string::npos)
            ++warnings;
    }
    // Five events overflow the queue, but only the first overflow is reported.
    EXPECT_EQ(warnings, 1);

    const auto got = drain(*receiver);
    ASSERT_EQ(got.size(), zyl::event::MAX_QUEUED_EVENTS);
    // Payloads 0 to 4 were dropped, so the queue now starts at 5 and ends at the maximum plus 4.
    EXPECT_EQ(got.front().payload, kExtra);
    EXPECT_EQ(got.back().payload, static_cast<int>(zyl::event::MAX_QUEUED_EVENTS) + kExtra - 1);

    // After the consumer caught up, a new overflow is reported again.
    log.clear();
    for (int i = 0; i < static_cast<int>(zyl::event::MAX_QUEUED_EVENTS) + 1; ++i) {
        source.emit(wsMessage(i));
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Event queue full"));
}

// Publishers on several threads, consumers polling on others, receivers joining
// while events flow: every receiver ends with the latest status and every message.
TEST(EventQueue, ConcurrentPublishersAndReceivers) {
    QuietLog quiet;
    zyl::event::EventSource source;
    constexpr int kPublishers = 4;
    constexpr int kMessages = 150;
    constexpr int kConsumers = 3;

    std::vector<zyl::UniquePtr<zyl::event::EventReceiver>> receivers;
    for (int i = 0; i < kConsumers; ++i) receivers.push_back(source.createReceiver());

    std::atomic<bool> publishing{true};
    // Sized before the threads start, so each consumer appends to its own element without a lock
    // and the outer vector never moves.
    std::vector<std::vector<Got>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (publishing) {
                auto batch = drain(*receivers[c]);
                received[c].insert(received[c].end(), batch.begin(), batch.end());
                std::this_thread::yield();
            }
            // Events queued between the last pass and the cleared flag are picked up here. Without
            // this drain the count below could fall short.
            auto rest = drain(*receivers[c]);
            received[c].insert(received[c].end(), rest.begin(), rest.end());
        });
    }

    std::vector<zyl::UniquePtr<zyl::event::EventReceiver>> late(kPublishers);
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            for (int i = 0; i < kMessages; ++i) {
                // The payload carries publisher and sequence: 2075 is message 75 of publisher 2.
                // This needs fewer than 1000 messages per publisher.
                source.emit(wsMessage(p * 1000 + i));
                source.emit(deviceStatus(p * 1000 + i));
                // By now this publisher has emitted at least one status itself, so a stored one
                // exists for the new receiver. Each thread writes only its own slot.
                if (i == kMessages / 2) late[p] = source.createReceiver();
            }
        });
    }
    for (auto& t : publishers) t.join();
    // Cleared only after the publishers have joined, so that the consumers' final drain sees every
    // event.
    publishing = false;
    for (auto& t : consumers) t.join();

    for (int c = 0; c < kConsumers; ++c) {
        SCOPED_TRACE(c);
        std::map<int, int> lastPerPublisher;  // messages of one publisher arrive in order
        int messages = 0;
        for (const auto& g : received[c]) {
            if (g.id != 30) continue;
            ++messages;
            const int p = g.payload / 1000;
            auto it = lastPerPublisher.find(p);
            if (it != lastPerPublisher.end()) {
                // Strictly rising payloads rule out both swapped and repeated messages.
                EXPECT_LT(it->second, g.payload);
            }
            lastPerPublisher[p] = g.payload;
        }
        // All 600 messages must arrive, so this also relies on no queue overflowing while its
        // consumer lags behind.
        EXPECT_EQ(messages, kPublishers * kMessages);
    }

    // A receiver created mid-stream holds the stored status at most once and then
    // whatever followed; one created now gets exactly the final stored status.
    for (auto& receiver : late) {
        int statuses = 0;
        for (const auto& g : drain(*receiver)) statuses += g.id == 40;
        // Later statuses replace the stored one inside the undrained queue, so exactly one is
        // left.
        EXPECT_EQ(statuses, 1);
    }
    auto after = source.createReceiver();
    const auto stored = drain(*after);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, 40u);
    // Which publisher finishes last is open, but the last status of any of them is number 149.
    EXPECT_EQ(stored[0].payload % 1000, kMessages - 1);
}

TEST(EventChannel, SubscriptionsFiltersAndRelease) {
    zyl::event::channel::EventSource buttons;
    zyl::event::channel::EventSource cards;
    zyl::event::channel::EventReceiver websocket;
    zyl::event::channel::EventReceiver logger;

    EXPECT_TRUE(buttons.subscribe(websocket));
    EXPECT_TRUE(cards.subscribe(websocket));
    {
        testlog::LogCapture log;
        // The second subscription is refused, so the receiver does not get events from this source
        // twice.
        EXPECT_FALSE(buttons.subscribe(websocket));
        EXPECT_TRUE(log.contains(spdlog::level::warn, "Receiver already subscribed to this source"));
    }
    // The filter belongs to this one subscription, and the websocket receiver still gets every
    // card.
    EXPECT_TRUE(
        cards.subscribe(logger, [](EventBase& e) { return static_cast<TestEvent&>(e).payload() > 5; }));

    // The push hook wakes a consumer for what its subscriptions let through only.
    int pushed = 0;
    logger.setOnPush([&pushed] { ++pushed; });
    buttons.emit(button(1));
    cards.emit(rfid(3));
    cards.emit(rfid(9));
    // The logger is not subscribed to the buttons and refuses payload 3, so only card 9 counts. At
    // the websocket receiver, card 9 has replaced card 3.
    EXPECT_EQ(pushed, 1);
    EXPECT_EQ(drain(websocket), (std::vector<Got>{{1, 1}, {100, 9}}));
    EXPECT_EQ(drain(logger), (std::vector<Got>{{100, 9}}));

    // Persistent events are stored but not handed to later subscribers.
    cards.emit(deviceStatus(1));
    EXPECT_EQ(drain(websocket), (std::vector<Got>{{40, 1}}));
    zyl::event::channel::EventReceiver late;
    EXPECT_TRUE(cards.subscribe(late));
    EXPECT_TRUE(drain(late).empty());

    cards.releaseReceiver(&websocket);
    cards.emit(rfid(10));
    buttons.emit(button(2));
    // Only the link to the card source was cut. Card 10 does not arrive, while button 2 still
    // does.
    EXPECT_EQ(drain(websocket), (std::vector<Got>{{1, 2}}));
    EXPECT_TRUE(cards.subscribe(websocket));  // a released receiver may subscribe again
}

TEST(EventChannel, DestroyedReceiversAndSources) {
    zyl::event::channel::EventSource source;
    zyl::event::channel::EventReceiver remaining;
    source.subscribe(remaining);
    {
        zyl::event::channel::EventReceiver gone;
        source.subscribe(gone);
        source.emit(button(1));
    }
    // The destroyed receiver must have left the source by itself, or this emit would reach a dead
    // object. Button 2 also replaces the undrained button 1.
    source.emit(button(2));  // reaches the remaining receiver only
    EXPECT_EQ(drain(remaining), (std::vector<Got>{{1, 2}}));

    zyl::event::channel::EventReceiver outliving;
    {
        zyl::event::channel::EventSource shortLived;
        shortLived.subscribe(outliving);
        shortLived.emit(rfid(4));
    }
    // The queue belongs to the receiver, so card 4 survives the end of its source.
    EXPECT_EQ(drain(outliving), (std::vector<Got>{{100, 4}}));
    EXPECT_TRUE(source.subscribe(outliving));
}

TEST(EventChannel, ConcurrentSourcesIntoOneReceiver) {
    QuietLog quiet;
    constexpr int kSources = 4;
    constexpr int kMessages = 200;
    std::vector<std::unique_ptr<zyl::event::channel::EventSource>> sources;
    zyl::event::channel::EventReceiver receiver;
    for (int s = 0; s < kSources; ++s) {
        sources.push_back(std::make_unique<zyl::event::channel::EventSource>());
        ASSERT_TRUE(sources.back()->subscribe(receiver));
    }

    std::atomic<bool> publishing{true};
    std::vector<Got> received;
    std::thread consumer([&] {
        while (publishing) {
            auto batch = drain(receiver);
            received.insert(received.end(), batch.begin(), batch.end());
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> publishers;
    for (int s = 0; s < kSources; ++s) {
        publishers.emplace_back([&, s] {
            for (int i = 0; i < kMessages; ++i) sources[s]->emit(wsMessage(s * 1000 + i));
        });
    }
    for (auto& t : publishers) t.join();
    publishing = false;
    consumer.join();
    // The consumer has been joined, so this thread may now drain and append without a lock.
    auto rest = drain(receiver);
    received.insert(received.end(), rest.begin(), rest.end());

    EXPECT_EQ(received.size(), static_cast<size_t>(kSources * kMessages));
    // The receiver is declared after the sources and would be destroyed before them, so clearing
    // here forces the opposite order.
    sources.clear();  // sources gone first: the receiver no longer refers to them
}
