// RFID manager: the card flow, the card store, the card-add window and DESFire verification.

#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/event/rfid_events.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/protocol/ocpp_protocol_service.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"

namespace kesl::rfid {

using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;

namespace {

using EventPtr = zyl::UniquePtr<zyl::event::EventBase>;


// A match needs at least one character after the prefix: a bare "DF:" has length 3, which is not
// greater than 3, so it counts as no match and `rest` is never asked for an empty remainder.
bool startsWith(const zyl::String& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.length() > n && std::strncmp(text.c_str(), prefix, n) == 0;
}

// `from` must not exceed the length, because the unsigned subtraction would wrap. The callers have
// checked the prefix with `startsWith` first; "V:E004" with `from` 2 gives "E004".
zyl::String rest(const zyl::String& text, size_t from) { return zyl::String(text.c_str(), from, text.length() - from); }

// `cps` is taken by value and moved into the event, so a caller that also needs the list for the
// light effect has to use it before this call.
EventPtr accepted(const zyl::String& uid, std::vector<InternalId> cps, const char* action) {
    return EventPtr(new RFIDCardAcceptedEvent(uid, std::move(cps), action));
}

EventPtr rejected(const zyl::String& uid, const char* reason) {
    return EventPtr(new RFIDCardRejectedEvent(uid, zyl::String(reason)));
}

// The OCPP service the card flow asks: 1.6 while it runs, else 2.0.1.
IProtocolService* ocppService() {
    ProtocolProxyManager& protocols = ProtocolProxyManager::instance();
    IProtocolService* service = protocols.getService(ProtocolTypeE::ocpp16);
    // The 2.0.1 service is taken without asking whether it runs, and a stopped 1.6 service stays
    // the answer when there is no 2.0.1. The result can therefore be null or not running, and
    // callers have to test for both.
    if (service == nullptr || !service->running()) {
        if (IProtocolService* ocpp201 = protocols.getService(ProtocolTypeE::ocpp201)) {
            service = ocpp201;
        }
    }
    return service;
}

// Why the OCPP rules open no transaction for the card on the charge point; empty when they
// do or no OCPP service runs.
std::string ocppRefusal(const zyl::String& uid, const InternalId& id) {
    // The cast gives null both for a missing service and for one that is not an OCPP service;
    // either way there are no rules to refuse the card.
    auto* ocpp = dynamic_cast<protocol::OcppProtocolService*>(ocppService());
    if (ocpp == nullptr) return std::string();
    try {
        return ocpp->cardRefusal(uid, id.value());
    } catch (const std::exception& e) {
        LOG_ERROR("Exception caught: {}", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception caught");
    }
    // Reached only after an exception. It counts as no refusal, so the authorisation
    // `grantSession` has just obtained stands.
    return std::string();
}

// `target`: the charge point the session is bound to; none: the manager chooses.
EventPtr grantSession(const zyl::String& uid, const char* source, AuthorizedByE authorizedBy,
                      zyl::Optional<InternalId> target) {
    LOG_INFO("RFID UID [{}] authorized by {} — granting session", maskedUid(uid), source);
    GeneralCPManager& cpManager = GeneralCPManager::instance();
    // Together with the result code this separates the outcomes: Ok with a value is a session on
    // that charge point, Ok without one is a card waiting for a car, and anything else is a
    // refusal.
    zyl::Optional<InternalId> authorized;
    const zyl::ErrorE result = cpManager.authorizeSession(uid, authorizedBy, target, uid, &authorized);
    if (result == zyl::ErrorE::Ok && authorized.hasValue()) {
        // The OCPP rules refuse the card there and withdraw the authorisation again
        const std::string refusal = ocppRefusal(uid, *authorized);
        if (!refusal.empty()) {
            LOG_WARN("RFID UID [{}] opens no transaction on CP {} ({}) — refused", maskedUid(uid),
                     authorized->toString(), refusal);
            cpManager.showRfidRejectedEffect();
            return rejected(uid, refusal.c_str());
        }
        cpManager.showRfidAcceptedEffect({*authorized});
        return accepted(uid, {*authorized}, "authorized");
    }
    if (result == zyl::ErrorE::Ok) {
        // No car yet: the card waits on the charge points without one
        std::vector<InternalId> cps = cpManager.getCPsWithToken(uid, authorizedBy);
        // The effect has to come before the return, which moves `cps` into the event and leaves
        // nothing to show it on.
        cpManager.showRfidAcceptedEffect(cps);
        return accepted(uid, std::move(cps), "pending");
    }
    LOG_WARN("RFID UID [{}] refused by CP manager ({})", maskedUid(uid), static_cast<int>(result));
    cpManager.showRfidRejectedEffect();
    // Each error code of `authorizeSession` ends in this one reason; the code itself appears only
    // in the log line above.
    return rejected(uid, "ambiguous_target");
}

// False when OCPP is enabled and told to ignore the local card store.
bool localStoreMayGrant() {
    // `_processCard` calls this with m_mutex held, which fits the lock order: the configuration
    // manager comes after m_mutex.
    const nlohmann::json protocols = ConfigManager::instance().getSection("protocols");
    const auto ocpp = protocols.find("ocpp");
    if (ocpp == protocols.end()) {
        return true;
    }
    const bool enabled = config::safeGetBool(*ocpp, "enabled", false);
    const bool ignoreStore = config::safeGetBool(*ocpp, "ignore_offline_rfid_db", false);
    // Both flags must be set to shut the local store out. With OCPP enabled and the ignore flag
    // off, !(true && false) is true and a stored card may still be granted locally.
    return !(enabled && ignoreStore);
}

}  // namespace

// Runs the whole card flow on the calling thread and returns only when it is finished, including
// any exchange with the central system. m_mutex must not be held on entry, because the flow takes
// it itself.
void RFIDManager::_cardReadCallback(const zyl::String& uid, void* ctx) {
    auto* context = static_cast<ReaderCallbackContext*>(ctx);
    if (context == nullptr || context->manager == nullptr) {
        return;
    }
    // The comparison uses the UID as the driver reported it, prefix included, and `hold` below
    // gets the same string. Passing the stripped UID to one of them would make a held card look
    // like a new tap.
    if (context->isRepeat(uid)) {
        LOG_DEBUG("RFID card [{}] still held on reader {} — ignoring repeat", maskedUid(uid), context->readerId.toString());
        return;
    }
    RFIDManager& manager = *context->manager;
    // The prefix only selects the route and is cut off before the UID goes on, so the database,
    // the charge points and the server see the bare UID. A UID without a known prefix is handled
    // as ISO14443.
    if (startsWith(uid, "DF:")) {
        const zyl::String card = rest(uid, 3);
        LOG_INFO("DESFire card detected via TWN4, routing to server auth: [{}]", maskedUid(card));
        manager.processDesfireCard(card);
    } else if (startsWith(uid, "V:")) {
        manager._dispatchProcessCard(rest(uid, 2), IdTokenTypeE::ISO15693);
    } else {
        manager._dispatchProcessCard(uid, IdTokenTypeE::ISO14443);
    }
    // The flow may have blocked the reader for a while; the hold counts from its end.
    context->hold(uid);
}

void RFIDManager::processDesfireCard(const zyl::String& uid) {
    bool desfire = false;
    {
        // The flag and the queue are handled under one lock, which ends before anything is
        // published or dispatched; `_dispatchProcessCard` below locks m_mutex itself.
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        desfire = m_config.desfire_enabled.value();
        if (desfire) {
            LOG_INFO("DESFire card detected [{}], queuing for server authentication", maskedUid(uid));
            m_serverVerifyQueue.push_back(ServerVerifyRequest{uid, true});
        }
    }
    if (desfire) {
        _emitAndForwardToWS(EventPtr(new RFIDCardPendingEvent(uid)));
        return;
    }
    LOG_INFO("DESFire disabled, falling back to local lookup for [{}]", maskedUid(uid));
    _dispatchProcessCard(uid, IdTokenTypeE::ISO14443);
}

// Works in two phases: the decision is made under m_mutex, while the publishing and the slow
// authorisation run without it, so other readers and the worker are not held up by the central
// system.
void RFIDManager::_dispatchProcessCard(const zyl::String& uid, IdTokenTypeE type) {
    ProcessCardOutcome outcome;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        outcome = _processCard(uid, type);
    }
    // The event may be null here, for a card taken by the add window, a failed database check or a
    // re-tap during an authorisation. `_emitAndForwardToWS` ignores null, so such a tap is silent.
    if (outcome.kind == 0) {
        _emitAndForwardToWS(std::move(outcome.event));
        return;
    }
    // Pending is published first because the next call can block for a long time. That call must
    // follow whenever kind is 1: the UID is now listed in m_ocppInFlight and only
    // `_authorizeViaOcpp` takes it off again.
    _emitAndForwardToWS(EventPtr(new RFIDCardPendingEvent(outcome.token)));
    _emitAndForwardToWS(_authorizeViaOcpp(outcome.token, outcome.tokenType, outcome.allowLocal));
}

// The caller holds m_mutex. The first card read while the window is open is consumed and closes
// the window, so the next tap of the same card goes through the normal flow.
bool RFIDManager::_checkCardLoadProgressAndAction(const zyl::String& uid) {
    if (m_cardLoadStatus != RFIDCardLoadStatusE::in_progress) {
        return false;
    }
    m_cardLoadUid = uid;
    m_cardLoadStatus = RFIDCardLoadStatusE::successful;
    m_cardAddCountdown.stop();
    LOG_INFO("RFID card loaded successfully");
    return true;
}

// The caller holds m_mutex. Returns false without adding when the UID is already listed, so a UID
// is in the list at most once and a second reader cannot start a parallel authorisation for it.
bool RFIDManager::_inFlightAdd(const zyl::String& uid) {
    for (const zyl::String& pending : m_ocppInFlight) {
        if (pending == uid) {
            LOG_INFO("RFID OCPP authorize already in flight for UID [{}] — ignoring re-tap", maskedUid(uid));
            return false;
        }
    }
    m_ocppInFlight.push_back(uid);
    return true;
}

// Locks m_mutex itself, unlike `_inFlightAdd`, so it must be called without it. Returning right
// after the erase is needed, since the erase invalidates the iterator; a UID that is not listed
// changes nothing.
void RFIDManager::_inFlightRemove(const zyl::String& uid) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    for (auto it = m_ocppInFlight.begin(); it != m_ocppInFlight.end(); ++it) {
        if (*it == uid) {
            m_ocppInFlight.erase(it);
            return;
        }
    }
}

// Decides what a tap means; the caller holds m_mutex. The checks run in order: add window,
// database, running session, then store state. The outcome starts as kind 0 with no event, so an
// early return means that nothing was decided.
RFIDManager::ProcessCardOutcome RFIDManager::_processCard(const zyl::String& uid, IdTokenTypeE type) {
    ProcessCardOutcome out;
    out.token = uid;
    out.tokenType = type;
    // Has to come first: a card presented for adding must neither be rejected as unknown nor end a
    // session.
    if (_checkCardLoadProgressAndAction(uid)) {
        return out;
    }
    bool valid = false;
    bool found = false;
    const zyl::ErrorE result = KESLDatabase::instance().validateRFIDCard(uid, valid, found);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("RFID card cannot be validated {}", static_cast<int>(result));
        LOG_ERROR("RFID card cannot be validated for UID [{}]", maskedUid(uid));
        return out;
    }
    // The card of a running session ends it, whether the local list or the central system
    // authorised it
    GeneralCPManager& cpManager = GeneralCPManager::instance();
    // The two lookups match the two ways `grantSession` is called: `rfid` for a card granted from
    // the local store, `ocpp` for one accepted by the central system.
    std::vector<InternalId> cps = cpManager.getCPsWithToken(uid, AuthorizedByE::rfid);
    if (cps.empty()) cps = cpManager.getCPsWithToken(uid, AuthorizedByE::ocpp);
    // A stored card that is no longer valid does not end its session here but falls through to the
    // rejection below. A card that is not stored may end it, since the central system can have
    // authorised it.
    if (!cps.empty() && (!found || valid)) {
        LOG_INFO("RFID card already active — deauthorizing session for UID [{}]", maskedUid(uid));
        // `cps` was read before this call because the effect and the event still need the charge
        // points once the card has been withdrawn from them.
        cpManager.deauthorize(uid);
        cpManager.showRfidAcceptedEffect(cps);
        out.event = accepted(uid, std::move(cps), "withdrawn");
        return out;
    }
    if (!found) {
        // An unknown card can be granted only by the central system, so allowLocal stays false. If
        // its authorisation is already under way, kind stays 0 and the tap is dropped.
        if (_inFlightAdd(uid)) {
            out.kind = 1;
        }
        return out;
    }
    if (!valid) {
        out.event = _rejectStoredCard(uid);
        return out;
    }
    // A valid stored card also leaves as kind 1, so that the grant runs after m_mutex is released.
    // allowLocal then decides whether the store is enough or the central system is asked as well.
    if (_inFlightAdd(uid)) {
        out.kind = 1;
        out.allowLocal = localStoreMayGrant();
    }
    return out;
}

// The card has already been found invalid; the record is read again only to choose the reason. If
// that read fails, the reason stays "deactivated".
zyl::UniquePtr<zyl::event::EventBase> RFIDManager::_rejectStoredCard(const zyl::String& uid) {
    const char* reason = "deactivated";
    RFIDCardData card;
    if (KESLDatabase::instance().getRFIDCardByUID(uid, card) == zyl::ErrorE::Ok) {
        const int64_t now = zyl::time::getUTCTimestamp().value();
        // An expire_at below 1 counts as no expiry time, and the moment itself is already expired:
        // with expire_at 1000 the card is expired when now is 1000, but not when it is 999.
        if (card.expires.value() && card.expire_at.value() >= 1 && card.expire_at.value() <= now) {
            reason = "expired";
        }
        // Checked last so that it wins: a card both expired and inactive is reported as
        // "deactivated".
        if (!card.active.value()) {
            reason = "deactivated";
        }
    }
    LOG_WARN("RFID card found but not valid ({})", reason);
    GeneralCPManager::instance().showRfidRejectedEffect();
    return rejected(uid, reason);
}

// Must run without m_mutex, since it can block and `_inFlightRemove` locks it. Every path takes
// the UID off the in-flight list before granting or rejecting.
zyl::UniquePtr<zyl::event::EventBase> RFIDManager::_authorizeViaOcpp(const zyl::String& uid, IdTokenTypeE type,
                                                                     bool allowLocal) {
    if (allowLocal) {
        _inFlightRemove(uid);
        return _grant(uid, "local DB (operator-curated)", AuthorizedByE::rfid);
    }
    IProtocolService* service = ocppService();
    // Also the value left behind when `authorizeIdTag` throws, so an exception denies the card.
    uint32_t result = IProtocolService::AUTH_NOT_RUNNING;
    if (service != nullptr && service->running()) {
        try {
            // Blocks this reader's thread for the whole exchange with the central system.
            result = service->authorizeIdTag(uid, type);
        } catch (const std::exception& e) {
            LOG_ERROR("Exception caught: {}", e.what());
        } catch (...) {
            LOG_ERROR("Unknown exception caught");
        }
    }
    // The catch blocks above make sure this line is reached. A UID left in the list would have its
    // later taps ignored as re-taps.
    _inFlightRemove(uid);
    if (result == IProtocolService::AUTH_ACCEPTED) {
        // Only the OCPP rules bind a card: a group's transaction or a reservation
        auto* ocpp = dynamic_cast<protocol::OcppProtocolService*>(service);
        const protocol::CardBinding binding = ocpp != nullptr ? ocpp->cardBinding(uid) : protocol::CardBinding{};
        if (binding.kind == protocol::CardBinding::KindE::endsTransaction) {
            GeneralCPManager& cpManager = GeneralCPManager::instance();
            const InternalId id(binding.chargePoint);
            LOG_INFO("RFID card of the running transaction's group — deauthorizing session for UID [{}]",
                     maskedUid(uid));
            // Ended by charge point and not by UID, because the transaction may have been opened
            // with another card of the group, whose token differs from this one.
            cpManager.deauthorize(id, AuthorizedByE::unknown);
            cpManager.showRfidAcceptedEffect({id});
            return accepted(uid, {id}, "withdrawn");
        }
        zyl::Optional<InternalId> target;
        if (binding.kind == protocol::CardBinding::KindE::reserved) target = InternalId(binding.chargePoint);
        return grantSession(uid, service->name(), AuthorizedByE::ocpp, target);
    }
    // Shared by all the remaining results, each of which is a denial. Only AUTH_REJECTED is
    // reported as "server_rejected"; a stopped service and an unreachable one both become
    // "not_found" and differ only in the log.
    GeneralCPManager::instance().showRfidRejectedEffect();
    if (result == IProtocolService::AUTH_REJECTED) {
        LOG_WARN("RFID UID [{}] not in local DB and rejected by {} — denying", maskedUid(uid),
                 service != nullptr ? service->name() : "OCPP");
        return rejected(uid, "server_rejected");
    }
    if (result == IProtocolService::AUTH_NOT_RUNNING) {
        LOG_WARN("RFID UID [{}] not in local DB and no OCPP service is running — denying", maskedUid(uid));
    } else {
        LOG_WARN("RFID UID [{}] not in local DB and CSMS unreachable — denying", maskedUid(uid));
    }
    return rejected(uid, "not_found");
}

zyl::UniquePtr<zyl::event::EventBase> RFIDManager::_grant(const zyl::String& uid, const char* source,
                                                          AuthorizedByE authorizedBy) {
    return grantSession(uid, source, authorizedBy, zyl::Optional<InternalId>());
}

// One pointer per thread, null by default. Since the flow runs on the thread that scans, a
// recorder set for one scan never picks up a card read by another reader's thread.
thread_local RFIDManager::CardResult* RFIDManager::s_cardResult = nullptr;

// Takes ownership of the event and accepts null. m_mutex is not held by the callers in the card
// flow, so publishing does not block the other readers on it.
void RFIDManager::_emitAndForwardToWS(zyl::UniquePtr<zyl::event::EventBase> event) {
    if (!event) {
        return;
    }
    zyl::UniquePtr<zyl::event::EventBase> copy;
    if (auto* rfidEvent = dynamic_cast<RFIDEventBase*>(event.get())) {
        const uint32_t type = rfidEvent->rfidEventType();
        // Pending is not recorded, so the recorder ends up with the final decision: an unknown
        // card that is denied sends pending, then rejected, and leaves "rejected" with "not_found"
        // and an empty action.
        if (s_cardResult != nullptr && type == RFIDEventBase::CARD_ACCEPTED) {
            *s_cardResult = CardResult{"accepted", std::string(),
                                       static_cast<const RFIDCardAcceptedEvent*>(rfidEvent)->action()};
        } else if (s_cardResult != nullptr && type == RFIDEventBase::CARD_REJECTED) {
            const zyl::String& reason = static_cast<const RFIDCardRejectedEvent*>(rfidEvent)->reason();
            *s_cardResult = CardResult{"rejected", std::string(reason.c_str(), reason.length()), std::string()};
        }
        if (type == RFIDEventBase::CARD_ACCEPTED || type == RFIDEventBase::CARD_REJECTED ||
            type == RFIDEventBase::CARD_PENDING) {
            // The copy must be made before `emit`, which takes the event away by move. Only these
            // three kinds are copied for the websocket; the rest go to m_eventSource alone.
            copy = event->clone();
        }
    }
    m_eventSource.emit(std::move(event));
    if (copy) {
        if (ws::WebsocketPort* websocket = ws::websocketSlot().get()) {
            websocket->emit(static_cast<const zyl::event::SerializableEventBase&>(*copy));
        }
    }
}

// Hands out the oldest request and removes it, so it is then held only by the caller, who has to
// give it back with `requeuePendingVerification` if it could not be sent.
bool RFIDManager::getPendingServerVerification(PendingVerification& out) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    if (m_serverVerifyQueue.empty()) {
        return false;
    }
    out.uid = m_serverVerifyQueue.front().uid;
    out.isDesfire = m_serverVerifyQueue.front().isDesfire;
    m_serverVerifyQueue.erase(m_serverVerifyQueue.begin());
    return true;
}

void RFIDManager::requeuePendingVerification(const PendingVerification& request) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    // Put back at the front so that it is next again. With several taken out, the last one
    // returned comes first: A and B returned in that order are handed out as B, A.
    m_serverVerifyQueue.insert(m_serverVerifyQueue.begin(), ServerVerifyRequest{request.uid, request.isDesfire});
}

void RFIDManager::handleServerVerificationResult(const zyl::String& uid, bool valid) {
    EventPtr event;
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        if (valid) {
            LOG_INFO("Server verified RFID card as valid for UID [{}]", maskedUid(uid));
            event = accepted(uid, {}, "");
        } else {
            LOG_WARN("Server rejected RFID card for UID [{}]", maskedUid(uid));
            event = rejected(uid, "server_rejected");
        }
    }
    _emitAndForwardToWS(std::move(event));
}

zyl::ErrorE RFIDManager::_cardAdd(const RFIDCardData& card, InternalId& newId) {
    // The last free place is still used: at a count of 65534 one more card is stored, at 65535 the
    // add is refused before the database is touched.
    if (m_cardCount > MAX_CARDS - 1) {
        LOG_ERROR("Cannot add new RFID card, max count reached: {}/{}", m_cardCount, MAX_CARDS);
        return zyl::ErrorE::MaximumItemCountReached;
    }
    // The argument is const, so the sync version is stamped on a copy; the database row and the
    // event both use that copy.
    RFIDCardData copy = card;
    copy.sync_version.set(nextSyncVersion());
    const zyl::ErrorE result = KESLDatabase::instance().addRFIDCard(copy, newId);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("RFID card cannot be added {}", static_cast<int>(result));
        return result;
    }
    // Counted and announced only after the insert succeeded, so that m_cardCount does not run
    // ahead of the store.
    ++m_cardCount;
    m_eventSource.emit(EventPtr(new RFIDCardAddedEvent(copy)));
    return zyl::ErrorE::Ok;
}

zyl::ErrorE RFIDManager::cardAddUnique(const RFIDCardData& card, InternalId& newId) {
    // The lookup and the insert share one lock, otherwise two simultaneous adds of one UID could
    // both find it missing and store it twice. `_cardAdd` relies on this lock too.
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    bool stored = false;
    const zyl::ErrorE found = KESLDatabase::instance().isRFIDCardStored(card.uid.value(), stored);
    if (found != zyl::ErrorE::Ok) {
        return found;
    }
    if (stored) {
        LOG_WARN("RFID card [{}] is already stored", maskedUid(card.uid.value()));
        return zyl::ErrorE::ItemAlreadyExists;
    }
    return _cardAdd(card, newId);
}

zyl::ErrorE RFIDManager::cardEdit(const zyl::String& uid, const RFIDCardConfig& config) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    KESLDatabase& db = KESLDatabase::instance();
    bool stored = false;
    zyl::ErrorE result = db.isRFIDCardStored(uid, stored);
    if (result == zyl::ErrorE::Ok && !stored) {
        result = zyl::ErrorE::NotFound;
    }
    if (result == zyl::ErrorE::Ok) {
        RFIDCardConfig record = config;
        // Taken only once the card is known to be stored, so an edit of an unknown UID uses up no
        // version.
        record.sync_version.set(nextSyncVersion());
        result = db.editRFIDCard(uid, record);
    }
    // NotFound is an ordinary answer to the caller and is returned without an error in the log.
    if (result != zyl::ErrorE::Ok && result != zyl::ErrorE::NotFound) {
        LOG_ERROR("RFID card \"{}\" cannot be edited {}", maskedUid(uid), static_cast<int>(result));
    }
    return result;
}

zyl::ErrorE RFIDManager::cardDelete(const zyl::String& uid) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    std::vector<InternalId> ids;
    unsigned long rows = 0;
    const zyl::ErrorE result = KESLDatabase::instance().deleteRFIDCard(uid, ids, rows);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("RFID card \"{}\" cannot be deleted {}", maskedUid(uid), static_cast<int>(result));
        return result;
    }
    // Every deleted row is one card: each leaves its tombstone, frees its id and is counted.
    for (const InternalId& id : ids) {
        // The tombstone is written while the id still belongs to the deleted card; after the
        // release the id is free for another one.
        kesl::addRfidCardTombstone(id);
        InternalId::release(id);
    }
    for (unsigned long i = 0; i < rows; ++i) {
        // The count is unsigned: lowering it from 0 would wrap to a huge number, and `_cardAdd`
        // would then refuse each new card as over the limit.
        if (m_cardCount == 0) {
            LOG_WARN("RFID card count is already zero");
            break;
        }
        --m_cardCount;
    }
    // One event per call, however many rows the UID had.
    m_eventSource.emit(EventPtr(new RFIDCardDeletedEvent(uid)));
    return zyl::ErrorE::Ok;
}

zyl::ErrorE RFIDManager::cardGetByUID(const zyl::String& uid, RFIDCardData& out) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return KESLDatabase::instance().getRFIDCardByUID(uid, out);
}

zyl::ErrorE RFIDManager::cardSearchByName(const zyl::String& name, unsigned long maxCount,
                                          std::vector<RFIDCardData>& out) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return KESLDatabase::instance().searchRFIDCardsByName(name, maxCount, out);
}

void RFIDManager::cardLoadStart() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    // Also restarts a window that is already open. Status and countdown are both set before the
    // worker is woken, and under m_mutex, so it works out its wait from the new window.
    m_cardLoadStatus = RFIDCardLoadStatusE::in_progress;
    m_cardAddCountdown.reset();
    m_workerWake.notify_all();
    LOG_INFO("RFID card adding started/restarted, waiting for card...");
}

void RFIDManager::cardLoadStop() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    // Only an open window can be cancelled; a load that has already succeeded keeps its status and
    // its UID.
    if (m_cardLoadStatus == RFIDCardLoadStatusE::in_progress) {
        m_cardLoadStatus = RFIDCardLoadStatusE::canceled;
        m_cardAddCountdown.stop();
        LOG_INFO("RFID card adding canceled");
    } else {
        LOG_WARN("RFID card adding is not in progress");
    }
}

RFIDCardLoadStatus RFIDManager::cardLoadStatus() const {
    // One lock covers all four values, so a card read at the same moment cannot mix the old status
    // with the new UID.
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    RFIDCardLoadStatus out;
    out.status = m_cardLoadStatus;
    // `cardLoadStart` does not clear the UID, so during a new window this is still the card of the
    // previous load; it has to be read together with the status.
    out.uid = m_cardLoadUid;
    out.countdownRunning = m_cardAddCountdown.running();
    out.countdownRemaining = m_cardAddCountdown.remaining();
    return out;
}

}  // namespace kesl::rfid
