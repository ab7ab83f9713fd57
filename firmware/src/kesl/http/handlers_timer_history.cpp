// Authorisation timers (add, edit, page) and the charging history (count, page, month).

#include <cstdint>
#include <string>
#include <vector>

#include "kesl/auth_timer_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/http/endpoint_frame.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;

namespace {

void failed(Endpoint& ep, int line, zyl::ErrorE result, int status, const char* word) {
    ep.log(logging::Level::Warn, line, "HTTP service error [{}] {}", line, zylErrorToString(result));
    ep.fail(status, word);
}

// A required unsigned 32-bit key: false, after the 400 reply, when absent. Any JSON number is
// taken (negatives wrap, fractions are cut); another type raises the JSON library's error.
bool readUnsigned(Endpoint& ep, int line, const json& body, const char* key, uint32_t& out) {
    const auto it = body.is_object() ? body.find(key) : body.end();
    if (it == body.end()) {
        ep.log(logging::Level::Warn, line, "HTTP service error [{}] {}", line,
               static_cast<int>(zyl::ErrorE::InvalidArgument));
        ep.fail(400, "invalid_arguments");
        return false;
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

json historyDocuments(const std::vector<HistoryRecord>& records) {
    json list = json::array();
    for (const HistoryRecord& record : records) list.push_back(record.serialize());
    return list;
}

}  // namespace

void Impl::handleAuthTimerAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleAuthTimerAdd", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        AuthTimer timer;
        const zyl::ErrorE parsed = timer.deserialize(ep.body(), false);
        if (parsed != zyl::ErrorE::Ok) return failed(ep, __LINE__, parsed, 400, "general_error");
        InternalId id;
        const zyl::ErrorE result = AuthTimerManager::addAuthTimer(timer, id);
        if (result == zyl::ErrorE::MaximumItemCountReached) {
            return failed(ep, __LINE__, result, 409, "resource_limit_reached");
        }
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        ep.reply["internal_id"] = id.value();
    });
}

void Impl::handleAuthTimerEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleAuthTimerEdit", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [&req](Endpoint& ep) {
        const json& body = ep.body();
        const std::string idText = req.get_param_value("internal_id");
        if (idText.empty()) {
            ep.log(logging::Level::Warn, __LINE__, "HTTP service error [{}] {}", __LINE__,
                   static_cast<int>(zyl::ErrorE::InvalidArgument));
            return ep.fail(400, "invalid_arguments");
        }
        AuthTimer timer;
        const zyl::Optional<InternalId> id = InternalId::fromString(zyl::String(idText.c_str(), idText.size()));
        if (id.hasValue()) timer.internal_id.set(*id);
        const zyl::ErrorE parsed = timer.deserialize(body, false);
        if (parsed != zyl::ErrorE::Ok) return failed(ep, __LINE__, parsed, 400, "general_error");
        const zyl::ErrorE result = AuthTimerManager::editAuthTimer(timer);
        if (result == zyl::ErrorE::NotFound) return failed(ep, __LINE__, result, 404, "resource_not_found");
        if (result != zyl::ErrorE::Ok) failed(ep, __LINE__, result, 500, "general_error");
    });
}

void Impl::handleAuthTimerPageGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleAuthTimerPageGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        uint32_t offset = 0;
        uint32_t limit = 0;
        if (!readUnsigned(ep, __LINE__, body, "offset", offset) || !readUnsigned(ep, __LINE__, body, "limit", limit)) {
            return;
        }
        KESLDatabase& db = KESLDatabase::instance();
        std::vector<AuthTimer> timers;
        zyl::ErrorE result = db.getAuthTimerPage(offset, limit, timers);
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        unsigned long total = 0;
        result = db.getAuthTimerCount(total);
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        json list = json::array();
        for (const AuthTimer& timer : timers) list.push_back(timer.serialize());
        ep.reply["auth_timers"] = std::move(list);
        ep.reply["offset"] = offset;
        ep.reply["limit"] = limit;
        ep.reply["total"] = static_cast<uint64_t>(total);
    });
}

void Impl::handleHistoryRecordsCount(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleHistoryRecordsCount", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        unsigned long count = 0;
        const zyl::ErrorE result = KESLDatabase::instance().getChargingHistoryCount(count);
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        ep.reply = static_cast<uint64_t>(count);
    });
}

void Impl::handleHistoryPageGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleHistoryPageGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        uint32_t offset = 0;
        uint32_t limit = 0;
        if (!readUnsigned(ep, __LINE__, body, "offset", offset) || !readUnsigned(ep, __LINE__, body, "limit", limit)) {
            return;
        }
        std::vector<HistoryRecord> records;
        const zyl::ErrorE result = KESLDatabase::instance().getChargingHistoryPage(offset, limit, records);
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        ep.reply["records"] = historyDocuments(records);
        ep.reply["offset"] = offset;
        ep.reply["limit"] = limit;
    });
}

void Impl::handleHistoryMonthGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleHistoryMonthGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        uint32_t month = 0;
        uint32_t year = 0;
        if (!readUnsigned(ep, __LINE__, body, "month", month) || !readUnsigned(ep, __LINE__, body, "year", year)) {
            return;
        }
        std::vector<HistoryRecord> records;
        const zyl::ErrorE result = KESLDatabase::instance().getChargingHistoryMonthRecords(month, year, records);
        if (result != zyl::ErrorE::Ok) return failed(ep, __LINE__, result, 500, "general_error");
        ep.reply["records"] = historyDocuments(records);
    });
}

}  // namespace kesl::http
