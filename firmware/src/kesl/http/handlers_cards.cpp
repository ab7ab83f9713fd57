// The local card store: add, edit and delete, the paged list, the look-ups by UID and by name,
// and the search by part of a name. Every store call runs under the RFID manager's mutex, the
// lock under which the reader threads look cards up.

#include <cstdint>
#include <string>
#include <vector>

#include "kesl/database/kesl_database.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/rfid/rfid_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using kesl::rfid::RFIDCardData;
using kesl::rfid::RFIDManager;

namespace {

constexpr unsigned long kSearchDefaultLimit = 32;
constexpr unsigned long kSearchMaxLimit = 256;

std::string text(const zyl::String& value) { return std::string(value.c_str(), value.length()); }

// The card as the list and the search show it.
json cardSummary(const RFIDCardData& card) {
    return {{"internal_id", card.internal_id.value().value()},
            {"uid", text(card.uid.value())},
            {"name", text(card.name.value())},
            {"added_at", card.added_at.value()},
            {"last_use_at", card.last_use_at.value()},
            {"expire_at", card.expire_at.value()},
            {"expires", card.expires.value()},
            {"active", card.active.value()},
            {"last_session_energy", card.last_session_energy.value()},
            {"overall_energy", card.overall_energy.value()},
            {"this_month_energy", 0},
            {"prev_month_energy", 0}};
}

json summaries(const std::vector<RFIDCardData>& cards) {
    json list = json::array();
    for (const RFIDCardData& card : cards) list.push_back(cardSummary(card));
    return list;
}

// A failed store call: its warning and the status reply.
void storeFailure(Endpoint& ep, int line, zyl::ErrorE result, int status, const char* word) {
    ep.log(logging::Level::Warn, line, "HTTP service error [{}] {}", line, zylErrorToString(result));
    ep.fail(status, word);
}

// A required key absent (or, with `text`, not a string): the warning with InvalidArgument's number.
bool missing(Endpoint& ep, int line, const json& body, const char* key, bool needText) {
    const auto it = body.is_object() ? body.find(key) : body.end();
    if (it != body.end() && (!needText || it->is_string())) return false;
    ep.log(logging::Level::Warn, line, "HTTP service error [{}] {}", line, static_cast<int>(zyl::ErrorE::InvalidArgument));
    ep.fail(400, "invalid_arguments");
    return true;
}

zyl::String zylText(const json& value) {
    const std::string& s = value.get_ref<const std::string&>();
    return zyl::String(s.c_str(), s.size());
}

}  // namespace

void Impl::handleRFIDCardAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardAdd", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        RFIDCardData card;
        const zyl::ErrorE parsed = card.deserialize(ep.body());
        if (parsed != zyl::ErrorE::Ok) return storeFailure(ep, __LINE__, parsed, 400, "general_error");
        InternalId id;
        // The duplicate check and the insert are one hold of the manager's mutex.
        const zyl::ErrorE result = RFIDManager::instance().cardAddUnique(card, id);
        if (result == zyl::ErrorE::ItemAlreadyExists) return storeFailure(ep, __LINE__, result, 409, "invalid_arguments");
        if (result != zyl::ErrorE::Ok) return storeFailure(ep, __LINE__, result, 500, "general_error");
        ep.reply["internal_id"] = id.value();
        ep.reply["success"] = true;
    });
}

void Impl::handleRFIDEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDEdit", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "uid", false)) return;
        const zyl::String uid = zylText(body.at("uid"));  // another type: the JSON library's error
        rfid::RFIDCardConfig config;
        const zyl::ErrorE parsed = config.deserialize(body);
        if (parsed != zyl::ErrorE::Ok) return storeFailure(ep, __LINE__, parsed, 400, "general_error");
        const zyl::ErrorE result = RFIDManager::instance().cardEdit(uid, config);
        if (result == zyl::ErrorE::NotFound) return storeFailure(ep, __LINE__, result, 404, "resource_not_found");
        if (result != zyl::ErrorE::Ok) storeFailure(ep, __LINE__, result, 500, "general_error");
    });
}

void Impl::handleRFIDCardDelete(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardDelete", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "uid", true)) return;
        const zyl::ErrorE result = RFIDManager::instance().cardDelete(zylText(body.at("uid")));
        if (result != zyl::ErrorE::Ok) storeFailure(ep, __LINE__, result, 500, errorToStatusString(result));
    });
}

void Impl::handleRFIDCardList(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardList", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "offset", false)) return;
        const uint64_t offset = body.at("offset").get<uint64_t>();  // any number; other types throw
        if (missing(ep, __LINE__, body, "limit", false)) return;
        const uint64_t limit = body.at("limit").get<uint64_t>();
        RFIDManager& manager = RFIDManager::instance();
        std::vector<RFIDCardData> cards;
        zyl::ErrorE result;
        {
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex());
            result = KESLDatabase::instance().getRFIDCardList(cards, offset, limit);
        }
        if (result != zyl::ErrorE::Ok) return storeFailure(ep, __LINE__, result, 500, "general_error");
        ep.reply["rfid_cards"] = summaries(cards);
        ep.reply["total"] = manager.cardCount();
        ep.reply["offset"] = offset;
        ep.reply["limit"] = limit;
    });
}

void Impl::handleRFIDCardGetByUID(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardGetByUID", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "uid", true)) return;
        RFIDCardData card;
        const zyl::ErrorE result = RFIDManager::instance().cardGetByUID(zylText(body.at("uid")), card);
        if (result == zyl::ErrorE::Ok) ep.reply = card.serialize();
        else if (result != zyl::ErrorE::NotFound) storeFailure(ep, __LINE__, result, 500, "general_error");
    });
}

void Impl::handleRFIDCardGetByName(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardGetByName", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "name", true)) return;
        RFIDCardData card;
        zyl::ErrorE result;
        {
            zyl::LockGuard<zyl::Mutex> lock(RFIDManager::instance().mutex());
            result = KESLDatabase::instance().getRFIDCardByName(zylText(body.at("name")), card);
        }
        if (result == zyl::ErrorE::Ok) ep.reply = card.serialize();
        else if (result != zyl::ErrorE::NotFound) storeFailure(ep, __LINE__, result, 500, "general_error");
    });
}

void Impl::handleRFIDCardSearchByName(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleRFIDCardSearchByName", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (missing(ep, __LINE__, body, "name", true)) return;
        unsigned long limit = kSearchDefaultLimit;
        const auto given = body.find("limit");
        if (given != body.end() && given->is_number_unsigned()) {
            const uint64_t value = given->get<uint64_t>();
            if (value >= 1 && value <= kSearchMaxLimit) limit = static_cast<unsigned long>(value);
        }
        std::vector<RFIDCardData> cards;
        const zyl::ErrorE result = RFIDManager::instance().cardSearchByName(zylText(body.at("name")), limit, cards);
        if (result != zyl::ErrorE::Ok) return storeFailure(ep, __LINE__, result, 500, "general_error");
        ep.reply["total"] = cards.size();
        ep.reply["rfid_cards"] = summaries(cards);
    });
}

}  // namespace kesl::http
