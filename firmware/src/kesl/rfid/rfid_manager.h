#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"
#include "drivers/rfid/serial/twn4_protocol.h"
#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "kesl/event/event_base.h"
#include "kesl/event/event_channel.h"
#include "kesl/protocol/protocol_service.h"
#include "kesl/rfid/rfid_card.h"
#include "kesl/rfid/rfid_config.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"

namespace kesl::rfid {

class RFIDManager;
using RFIDManagerWorkerFn = void (*)(const zyl::RunnableBase::Params*, RFIDManager*);

// Owner of the station's card readers ("rfid" section), the card flow from a read card to
// an authorised session, the card store operations and the card-add window.
//
// Lock order: m_lifecycleMutex, then m_mutex, then the charge-point manager, the device model
// and the configuration manager. Readers are stopped and destroyed with m_mutex released,
// since their threads may be waiting for it inside the card flow.
class RFIDManager : public zyl::Runnable<RFIDManagerWorkerFn, RFIDManager*> {
public:
    using IdTokenTypeE = kesl::protocol::IProtocolService::IdTokenTypeE;

    static constexpr uint64_t MAX_CARDS = 65535;
    static constexpr long CARD_ADD_WINDOW_MS = 20000;
    // A card reported again by the same reader within this time of its last report is the
    // same card held on the reader, not a new tap (until the reader reports no card).
    static constexpr long CARD_REPEAT_HOLD_MS = 2000;

    // One per created reader, handed to the driver as its callback context.
    struct ReaderCallbackContext {
        ReaderCallbackContext(RFIDManager* owner, kesl::cp::InternalId id) : manager(owner), readerId(id) {}

        // True when `uid` is the card this reader reported last and still holds; refreshes it.
        bool isRepeat(const zyl::String& uid);
        // Marks `uid` as held now (after its card flow, which may have blocked the reader).
        void hold(const zyl::String& uid);
        void released();

        RFIDManager* manager;
        kesl::cp::InternalId readerId;

    private:
        zyl::Mutex m_lock;
        zyl::String m_lastUid;
        zyl::time::TimeValue m_lastSeen;
        bool m_holding = false;
    };

    struct ProcessCardOutcome {
        uint32_t kind = 0;  // 0 finished, 1 authorisation needed
        zyl::UniquePtr<zyl::event::EventBase> event;
        zyl::String token;
        IdTokenTypeE tokenType = IdTokenTypeE::ISO14443;
        bool allowLocal = false;
    };

    struct ServerVerifyRequest {
        zyl::String uid;
        bool isDesfire = true;
    };

    struct PendingVerification {
        zyl::String uid;
        bool isDesfire = true;
    };

    static RFIDManager& instance();
    ~RFIDManager() override;
    RFIDManager(const RFIDManager&) = delete;
    RFIDManager& operator=(const RFIDManager&) = delete;

    // Initialises and starts the worker; false when already running or initialisation fails.
    bool start();
    // Wakes the worker and stops it.
    void stop();
    zyl::ErrorE initialize();
    // Replaces the whole configuration, saves it and recreates every reader; the result of the
    // save (a reader that cannot be created is only logged).
    zyl::ErrorE configure(const RFIDManagerConfig& config);
    // One read-modify-write of the configuration: `change` edits a copy of it, which is then
    // applied as configure does, all under the lifecycle lock, so that concurrent edits never
    // lose each other's changes. A result of `change` other than Ok leaves everything as it
    // was and is returned. `change` runs without m_mutex and must not call back into the
    // manager's configuration.
    zyl::ErrorE edit(const std::function<zyl::ErrorE(RFIDManagerConfig&)>& change);
    // Runs `use` on the protocol of the TWN4 reader created for the reader entry `readerId`
    // (manufacturer elatec, model twn4); NotFound without one. m_mutex is held only for the
    // look-up: the reader stays alive under the lifecycle lock while `use` runs.
    zyl::ErrorE withTwn4Reader(const kesl::cp::InternalId& readerId,
                               const std::function<void(zyl::driver::rfid::TWN4Protocol&)>& use);
    RFIDManagerConfig config() const;
    // Puts the bus readers back on their channel after it was restarted (a stop drops every
    // device on the bus).
    void reattachBusReaders();
    RFIDManagerStatus status() const;
    // Number of cards in the card store, as the manager counts them.
    uint64_t cardCount() const;
    // Switches a virtual reader online or offline; NotFound for any other id.
    zyl::ErrorE setReaderSimulatedState(const kesl::cp::InternalId& readerId,
                                        zyl::driver::rfid::RFIDConnectionStateE state);
    // Feeds `uid` to a virtual reader; NotFound for any other id, InvalidState when it is offline.
    // The card flow runs on the calling thread. Repeated scans are a card held on the reader,
    // unless `lifted`: then the card is off the reader once its flow has run (one tap), so the
    // next scan of it is a new tap.
    // `result`, when given, gets the final outcome of that flow: "accepted" with what the card
    // did ("authorized", "pending", "withdrawn") or "rejected" with the reason, empty when the
    // flow decided nothing (a held card, a card being loaded).
    struct CardResult {
        std::string result;
        std::string reason;
        std::string action;
    };
    zyl::ErrorE simulateScan(const kesl::cp::InternalId& readerId, const zyl::String& uid, bool lifted = false,
                             CardResult* result = nullptr);

    // Card store. The caller of _cardAdd holds mutex().
    zyl::ErrorE _cardAdd(const RFIDCardData& card, kesl::cp::InternalId& newId);
    // Under mutex(): ItemAlreadyExists when a card of this UID is stored, else _cardAdd.
    zyl::ErrorE cardAddUnique(const RFIDCardData& card, kesl::cp::InternalId& newId);
    // Under mutex(): NotFound (no sync version taken) when no card of this UID is stored;
    // else stamps the next sync version and edits every row of the UID.
    zyl::ErrorE cardEdit(const zyl::String& uid, const RFIDCardConfig& config);
    // Under mutex(): deletes every row of the UID; each leaves a tombstone, frees its id and
    // lowers the count.
    zyl::ErrorE cardDelete(const zyl::String& uid);
    zyl::ErrorE cardGetByUID(const zyl::String& uid, RFIDCardData& out);
    // At most maxCount cards whose name contains `name` (A to Z in either case), in store order.
    zyl::ErrorE cardSearchByName(const zyl::String& name, unsigned long maxCount, std::vector<RFIDCardData>& out);
    void cardLoadStart();
    void cardLoadStop();
    RFIDCardLoadStatus cardLoadStatus() const;

    // DESFire verification through the cloud stream.
    void processDesfireCard(const zyl::String& uid);
    bool getPendingServerVerification(PendingVerification& out);
    void requeuePendingVerification(const PendingVerification& request);
    void handleServerVerificationResult(const zyl::String& uid, bool valid);
    // Passes a command APDU to the card on the first TWN4 reader, under the manager's mutex;
    // false without such a reader or when the exchange fails.
    bool exchangeAPDU(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& response);

    zyl::Mutex& mutex() { return m_mutex; }
    // Where every RFID event is published.
    zyl::event::channel::EventSource& eventSource() { return m_eventSource; }

    // Reader callbacks; `ctx` is the reader's ReaderCallbackContext.
    static void _cardReadCallback(const zyl::String& uid, void* ctx);
    static void _cardRemoveCallback(void* ctx);
    static void _statusCallback(zyl::driver::rfid::RFIDConnectionStateE state, void* ctx);

    void worker(const zyl::RunnableBase::Params* params);
    static void workerTrampoline(const zyl::RunnableBase::Params* params, RFIDManager* manager);

private:
    // The outcome recorder of the card flow running on this thread, if any.
    static thread_local CardResult* s_cardResult;
    using Base = zyl::Runnable<RFIDManagerWorkerFn, RFIDManager*>;

    // Readers taken out of the lists, to be stopped once m_mutex is released.
    struct DetachedReaders {
        std::vector<zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase>> readers;
        std::vector<zyl::UniquePtr<ReaderCallbackContext>> contexts;
    };

    RFIDManager();

    zyl::ErrorE _configLoad();
    // configure's work; the caller holds m_lifecycleMutex exclusively.
    zyl::ErrorE _apply(const RFIDManagerConfig& config);
    zyl::ErrorE _configSave();
    DetachedReaders _takeReaders();
    // Stops the readers in list order, then destroys them, then their contexts.
    void _stopReaders(DetachedReaders& detached);
    void _destroyReaders();
    // Creates the readers of m_config; m_mutex held.
    void _createReaders();
    zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase> _createReader(const RFIDConfig& config);
    zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase> _createNetronixReader(const RFIDConfig& config);
    zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase> _createElatecReader(const RFIDConfig& config);
    zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase> _createVirtualReader(const RFIDConfig& config);

    void _dispatchProcessCard(const zyl::String& uid, IdTokenTypeE type);
    ProcessCardOutcome _processCard(const zyl::String& uid, IdTokenTypeE type);
    bool _checkCardLoadProgressAndAction(const zyl::String& uid);
    zyl::UniquePtr<zyl::event::EventBase> _rejectStoredCard(const zyl::String& uid);
    bool _inFlightAdd(const zyl::String& uid);
    void _inFlightRemove(const zyl::String& uid);
    zyl::UniquePtr<zyl::event::EventBase> _authorizeViaOcpp(const zyl::String& uid, IdTokenTypeE type,
                                                            bool allowLocal);
    zyl::UniquePtr<zyl::event::EventBase> _grant(const zyl::String& uid, const char* source,
                                                 kesl::cp::common::AuthorizedByE authorizedBy);
    void _emitAndForwardToWS(zyl::UniquePtr<zyl::event::EventBase> event);
    zyl::driver::rfid::RFIDReaderBase* _findVirtualReader(const kesl::cp::InternalId& readerId);

    // Worker step with m_mutex held: closes an expired card-add window; the milliseconds to wait.
    long _closeExpiredCardAddWindow();

    mutable zyl::Mutex m_mutex;
    RFIDManagerConfig m_config;
    RFIDCardLoadStatusE m_cardLoadStatus = RFIDCardLoadStatusE::none;
    zyl::String m_cardLoadUid;
    zyl::timer::Countdown m_cardAddCountdown{zyl::time::Millis(CARD_ADD_WINDOW_MS)};
    std::condition_variable_any m_workerWake;  // with m_mutex: a card-add window opened or a stop
    bool m_workerStopping = false;
    uint64_t m_cardCount = 0;
    zyl::event::channel::EventSource m_eventSource;
    std::vector<ServerVerifyRequest> m_serverVerifyQueue;
    std::vector<zyl::String> m_ocppInFlight;
    std::vector<zyl::UniquePtr<zyl::driver::rfid::RFIDReaderBase>> m_readers;
    std::vector<zyl::UniquePtr<ReaderCallbackContext>> m_readerContexts;
    // Shared by simulated scans, exclusive for the replacement of the readers (configure,
    // initialize), so that no reader is destroyed while a scan uses it.
    std::shared_mutex m_lifecycleMutex;
};

}  // namespace kesl::rfid
