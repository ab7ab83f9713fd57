// Authorisation of id tags, the authorisation cache and the local list, against a real ocpp-rpc
// central system in strict mode on 127.0.0.1 and real SQLite files in a scratch folder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/authent/authent_cache.h"
#include "chargepoint/ocpp16/authent/authent_manager.h"
#include "database/database.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages_test_support.h"
#include "support/ocpp16_config_doubles.h"
#include "scratch_dir.h"
#include "tools/config/internal_config_manager.h"
#include "tools/log/secret_mask.h"

using namespace std::chrono_literals;
using ocpp::chargepoint::AuthentCache;
using ocpp::chargepoint::AuthentManager;
using ocpp::types::DateTime;
using ocpp::types::ocpp16::AuthorizationStatus;
using ocpp::types::ocpp16::IdTagInfo;
using peertest::NodePeer;

namespace {

// The time the sender is given to wait for an answer to a CALL. The Late cases rely on it: their
// reply is delayed by 12000 ms, well past these 3000 ms, so authorize() gives up on the exchange
// and decides offline.
constexpr auto CALL_TIMEOUT = 3000ms;
/** A tag longer than an idTag: the central system gets its first 20 characters */
const std::string LONG_TAG = "TAG-ABCDEFGHIJKLMNOPQRSTU";

// An empty parent and an expiry of 0 leave their fields unset rather than set to an empty value,
// which is how the tests get rows with an empty parent column and "-" for the expiry.
IdTagInfo info(AuthorizationStatus status, const std::string& parent = "", std::time_t expiry = 0) {
    IdTagInfo result;
    result.status = status;
    if (!parent.empty()) {
        result.parentIdTag.setValue().assign(parent);
    }
    if (expiry != 0) {
        result.expiryDate = DateTime(expiry);
    }
    return result;
}

/** Registries, database, link and authorisation manager of one station; restart keeps the files */
struct Station {
    // Builds what survives a restart: schemas, sender and the link's handler. The dispatcher made
    // here serves a test that never calls start(), such as the one that builds an AuthentCache of
    // its own; start() replaces it.
    Station() : link() {
        EXPECT_TRUE(validators.load(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16"));
        dispatcher = std::make_unique<ocpp::messages::MessageDispatcher>(validators);
        sender = std::make_unique<ocpp::messages::GenericMessageSender>(link.rpc, converters, validators,
                                                                        CALL_TIMEOUT);
        // The handler reads the dispatcher member when a CALL arrives, not when it is installed,
        // so the dispatcher put in place by a later start() is used without setting the handler
        // again.
        link.recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                       rapidjson::Document& response, std::string& code, std::string& message) {
            // Handling runs under the same mutex that sync() takes, so a test step and the
            // handling of a CALL cannot interleave once the test has synchronised.
            std::lock_guard<std::mutex> lock(dispatch_mutex);
            return dispatcher->dispatchMessage(action, payload, response, code, message);
        };
        ocpp_config.set("AuthorizationCacheEnabled", "true");
        ocpp_config.set("LocalAuthListEnabled", "true");
    }

    // The manager is the last member and so is destroyed first, while link lives on a little
    // longer. Stopping the link here keeps a late CALL from being dispatched to a manager that is
    // already gone.
    ~Station() { link.rpc.stop(); }

    /** Orders the test's steps with the handling of incoming CALLs */
    void sync() { std::lock_guard<std::mutex> lock(dispatch_mutex); }

    /** Opens the database and builds the manager (again after stop), before connect() */
    void start() {
        ASSERT_TRUE(database.open((scratch / "ocpp16.db").string()));
        internal_config = std::make_unique<ocpp::config::InternalConfigManager>(database);
        // The table must exist before the manager is built on this store: right after start() the
        // key LocalListVersion can already be read, as "0" in a new database.
        internal_config->initDatabaseTable();
        // The manager registers its message handlers on the dispatcher it is given. A fresh
        // dispatcher for a new manager means that no handler of the manager destroyed in stop() is
        // left behind.
        dispatcher = std::make_unique<ocpp::messages::MessageDispatcher>(validators);
        manager = std::make_unique<AuthentManager>(stack_config, ocpp_config, database, *internal_config,
                                                   converters, *dispatcher, *sender);
    }

    /** Stops the link, then the manager */
    void stop() {
        // The order is the reverse of start(): first no more incoming CALLs, then the manager,
        // then the key store it was built on, and the database last because both of them were
        // built on it. The sender and the link stay, so start() and connect() can follow.
        link.rpc.stop();
        manager.reset();
        internal_config.reset();
        database.close();
    }

    /** Connects to the central system; count is the number of connections so far, this one included */
    bool connect(const NodePeer& csms, int count = 1) { return link.start(csms) && link.waitConnected(count); }

    /** Rows of a table as "tag:status:parent:expiry", in rowid order */
    std::vector<std::string> rows(const std::string& table) {
        // A query that fails gives the same empty vector as an empty table. Ordering by id makes
        // the result show insertion order, which the eviction tests depend on.
        std::vector<std::string> result;
        auto query = database.query("SELECT tag, status, parent, expiry FROM " + table + " ORDER BY id;");
        if (query && query->exec() && query->hasRows()) {
            // exec() already stands on the first row, so the row is read before next() is called;
            // a plain while loop on next() would lose it.
            do {
                // The status appears as its stored number: 0 is Accepted, 1 Blocked, 2 Expired and
                // 4 ConcurrentTx. A blocked tag B with parent P and no expiry reads "B:1:P:-"; the
                // "-" tells a NULL expiry from a stored 0.
                result.push_back(query->getString(0) + ":" + std::to_string(query->getInt32(1)) + ":" +
                                 query->getString(2) + ":" +
                                 (query->isNull(3) ? std::string("-") : std::to_string(query->getInt64(3))));
            } while (query->next());
        }
        return result;
    }

    // Declared first and therefore destroyed last, so the folder outlives the database whose file
    // lies in it.
    testdir::ScratchDir scratch;
    ocpp16test::StackConfig stack_config;
    ocpp16test::OcppConfig ocpp_config;
    ocpp::messages::ocpp16::MessagesConverter converters;
    ocpp::messages::ocpp16::MessagesValidator validators;
    ocpp::database::Database database;
    std::unique_ptr<ocpp::config::InternalConfigManager> internal_config;
    std::unique_ptr<ocpp::messages::MessageDispatcher> dispatcher;
    /** Held while an incoming CALL is dispatched */
    std::mutex dispatch_mutex;
    msgtest::Link link;
    std::unique_ptr<ocpp::messages::GenericMessageSender> sender;
    std::unique_ptr<AuthentManager> manager;
};

/** Sends a command and waits until the central system took it */
void command(NodePeer& csms, const std::string& json) {
    // The id is unique across the whole test program, so an ack can be matched to its own command
    // even when several were sent to the same peer.
    static int next_id = 0;
    const int id = ++next_id;
    // Drops the closing brace and appends the id: {"cmd":"x"} becomes {"cmd":"x","id":1}. The text
    // must therefore end exactly in '}' and hold at least one member, or the result is not valid
    // JSON.
    csms.command(json.substr(0, json.size() - 1) + ",\"id\":" + std::to_string(id) + "}");
    ASSERT_TRUE(csms.waitFor("ack", [id](const rapidjson::Document& e) { return e["id"].GetInt() == id; }));
}

/** A CALL of the central system; the charge point's answer as JSON text, or "error:<code>" */
std::string callStation(Station& station, NodePeer& csms, const std::string& method, const std::string& params) {
    // Waits for a CALL still being handled and publishes the test's own changes, such as a
    // configuration key set just before, to the thread that will handle the next one.
    station.sync();
    csms.command("{\"cmd\":\"call\",\"method\":\"" + method + "\",\"params\":" + params + "}");
    auto event = csms.waitFor("callResult", [&](const rapidjson::Document& e) { return e["method"] == method.c_str(); });
    // No result within the default wait. An error answer would have arrived by then, so a short
    // extra wait is enough to find it; "none" means that neither came.
    if (!event) {
        auto error = csms.waitFor("callError", nullptr, 100ms);
        station.sync();
        return error ? "error:" + peertest::text(*error, "code") : "none";
    }
    // The handler has released the mutex before its answer goes out. Taking it here makes what the
    // handler wrote visible to the test, which goes on to read the database and the manager
    // directly.
    station.sync();
    return msgtest::jsonText((*event)["result"]);
}

}  // namespace

// Authorisation against the central system

enum class Answer { Accepted, Blocked, CallError, Invalid, Late, LinkDown };

// One row of the table below: the answer the central system is set up to give, the three
// configuration keys, the state of the cache, and what authorize() must then return and leave
// behind. cached_status has no effect when cached is false.
struct AuthorizeCase {
    const char* name;
    Answer answer;
    bool local_pre_authorize;
    bool local_authorize_offline;
    bool allow_offline_unknown;
    /** Cached beforehand; Invalid also means nothing cached when cached is false */
    bool cached;
    AuthorizationStatus cached_status;
    AuthorizationStatus verdict;
    // Shows where the verdict came from: "PARENT" is sent by the central system, "OLD" is the
    // cached entry, and an empty text means that neither supplied a parent.
    const char* parent;
    /** Cache row of the tag afterwards ("" for none), as "status:parent" */
    const char* cache_after;
    // Whether an Authorize CALL must reach the central system. It is not checked for LinkDown,
    // where the peer is not even started.
    bool asked;
    // The warning belongs to a request that was sent and got no answer in time. A link that is
    // down takes the offline path without it, and a CALLERROR or an invalid answer counts as an
    // answer: the tag is refused, whatever the offline keys allow.
    bool offline_warning;
};

class AuthorizeTest : public ::testing::TestWithParam<AuthorizeCase> {};

// Sets the keys, seeds the cache, scripts the peer and connects, then calls authorize() once and
// checks the verdict, the parent, the log, the CALL sent and the cache row. For
// LateNotLookedUpLocally the cache says Blocked, but LocalAuthorizeOffline is false, so the tag
// counts as unknown; AllowOfflineTxForUnknownId is true, the verdict is Accepted and the row stays
// "1:OLD".
TEST_P(AuthorizeTest, VerdictAndCache) {
    const AuthorizeCase& param = GetParam();
    NodePeer csms;
    Station station;
    station.ocpp_config.set("LocalPreAuthorize", param.local_pre_authorize ? "true" : "false");
    station.ocpp_config.set("LocalAuthorizeOffline", param.local_authorize_offline ? "true" : "false");
    station.ocpp_config.set("AllowOfflineTxForUnknownId", param.allow_offline_unknown ? "true" : "false");
    station.start();
    if (param.cached) {
        // Goes through the manager, so the entry is stored as an answer from the central system
        // would be. The parent "OLD" differs from the scripted "PARENT", which makes a refreshed
        // row recognisable.
        station.manager->update(LONG_TAG, info(param.cached_status, "OLD"));
    }
    // The reply is scripted and acknowledged before the station connects, so the peer cannot meet
    // the Authorize CALL with its default answer. For LinkDown none of this happens and the
    // station stays unconnected.
    if (param.answer != Answer::LinkDown) {
        ASSERT_TRUE(csms.start("cs16.js"));
        switch (param.answer) {
            case Answer::Accepted:
                command(csms, R"({"cmd":"reply","method":"Authorize","result":{"idTagInfo":{"status":"Accepted","parentIdTag":"PARENT"}}})");
                break;
            case Answer::Blocked:
                command(csms, R"({"cmd":"reply","method":"Authorize","result":{"idTagInfo":{"status":"Blocked"}}})");
                break;
            case Answer::CallError:
                command(csms, R"({"cmd":"reply","method":"Authorize","error":{"code":"InternalError","message":"down"}})");
                break;
            case Answer::Invalid:
                // "Fine" is not an authorisation status of OCPP 1.6, so an answer does arrive but
                // carries no usable verdict. The expected result is a refusal, not the offline
                // procedure.
                command(csms, R"({"cmd":"reply","method":"Authorize","raw":{"idTagInfo":{"status":"Fine"}}})");
                break;
            // Reached for Late alone, since LinkDown was excluded above. The reply itself would be
            // Accepted, so the refused and blocked Late rows also prove that it was not used.
            default:
                command(csms, R"({"cmd":"reply","method":"Authorize","delayMs":12000,"result":{"idTagInfo":{"status":"Accepted"}}})");
                break;
        }
        ASSERT_TRUE(station.connect(csms));
    }

    // Capturing starts after the connection is up, so the log checks below see what is written
    // during authorize() and little else.
    testing::internal::CaptureStdout();
    // A leftover value on purpose: the rows that expect an empty parent fail unless authorize()
    // clears the output argument.
    std::string parent = "previous";
    const AuthorizationStatus verdict = station.manager->authorize(LONG_TAG, parent);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(verdict, param.verdict);
    EXPECT_EQ(parent, param.parent);
    // The log shows the id tag masked
    EXPECT_EQ(log.find(LONG_TAG), std::string::npos) << log;
    const std::string shown = ocpp::log::maskedIdToken(LONG_TAG);
    // Compares presence with the expectation, so the warning must be missing where offline_warning
    // is false, not merely be there where it is true.
    EXPECT_EQ(log.find("No response to Authorize request for IdTag [" + shown + "], use offline procedure") !=
                  std::string::npos,
              param.offline_warning)
        << log;
    EXPECT_NE(log.find("Authorization for idTag [" + shown + "] : "), std::string::npos) << log;

    if (param.answer != Answer::LinkDown) {
        if (param.asked) {
            auto call = csms.waitFor("call");
            ASSERT_TRUE(call);
            // The tag has 25 characters and the CALL carries "TAG-ABCDEFGHIJKLMNOP", its first 20.
            // The cache row checked below is still keyed by the whole tag, so shortening applies
            // to the message and not to the lookup.
            EXPECT_EQ(peertest::text((*call)["params"], "idTag"), LONG_TAG.substr(0, 20));
        } else {
            EXPECT_EQ(csms.count("call"), 0);
        }
    }
    const std::vector<std::string> rows = station.rows("AuthentCache");
    if (std::string(param.cache_after).empty()) {
        EXPECT_TRUE(rows.empty());
    } else {
        ASSERT_EQ(rows.size(), 1u);
        // The trailing "-" holds for the whole table because neither the scripted answers nor the
        // seeded entries carry an expiry date.
        EXPECT_EQ(rows[0], LONG_TAG + ":" + param.cache_after + ":-");
    }
}

// Short names that keep the table rows readable; the tests further down use them too.
constexpr auto ACC = AuthorizationStatus::Accepted;
constexpr auto BLK = AuthorizationStatus::Blocked;
constexpr auto INV = AuthorizationStatus::Invalid;

// Columns: answer, LocalPreAuthorize, LocalAuthorizeOffline, AllowOfflineTxForUnknownId, cached
// (status), verdict, parent, cache afterwards, asked, offline warning
INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizeTest,
    ::testing::Values(
        AuthorizeCase{"Accepted", Answer::Accepted, false, false, false, false, INV, ACC, "PARENT", "0:PARENT", true, false},
        AuthorizeCase{"AcceptedRefreshesACachedBlocked", Answer::Accepted, true, true, false, true, BLK, ACC, "PARENT",
                      "0:PARENT", true, false},
        AuthorizeCase{"CachedAcceptedNeedsNoExchange", Answer::Blocked, true, false, false, true, ACC, ACC, "OLD",
                      "0:OLD", false, false},
        AuthorizeCase{"Blocked", Answer::Blocked, false, true, true, false, INV, BLK, "", "1:", true, false},
        AuthorizeCase{"CallErrorRefusesWhateverTheOfflineKeys", Answer::CallError, false, true, true, false, INV, INV,
                      "", "", true, false},
        AuthorizeCase{"CallErrorKeepsTheCache", Answer::CallError, false, true, true, true, ACC, INV, "", "0:OLD", true,
                      false},
        AuthorizeCase{"InvalidAnswerRefuses", Answer::Invalid, false, true, true, false, INV, INV, "", "", true, false},
        AuthorizeCase{"LateUnknownAllowed", Answer::Late, false, true, true, false, INV, ACC, "", "", true, true},
        AuthorizeCase{"LateUnknownRefused", Answer::Late, false, true, false, false, INV, INV, "", "", true, true},
        AuthorizeCase{"LateCachedBlocked", Answer::Late, false, true, true, true, BLK, BLK, "OLD", "1:OLD", true, true},
        AuthorizeCase{"LateNotLookedUpLocally", Answer::Late, false, false, true, true, BLK, ACC, "", "1:OLD", true, true},
        AuthorizeCase{"LinkDownUnknownAllowed", Answer::LinkDown, false, true, true, false, INV, ACC, "", "", false,
                      false},
        AuthorizeCase{"LinkDownUnknownRefused", Answer::LinkDown, true, true, false, false, INV, INV, "", "", false,
                      false},
        AuthorizeCase{"LinkDownCachedBlocked", Answer::LinkDown, false, true, true, true, BLK, BLK, "OLD", "1:OLD", false,
                      false}),
    [](const ::testing::TestParamInfo<AuthorizeCase>& info) { return info.param.name; });

// Follows one listed tag through pre-authorisation, a cache update, an online request and the ISO
// 15118 calls. The steps depend on each other: the list sent first stays in force, and the keys
// are switched between the checks.
TEST(AuthorizeLocalListTest, ListedTagsAreNeverCachedAndWinOffline) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.ocpp_config.set("LocalPreAuthorize", "true");
    station.ocpp_config.set("LocalAuthorizeOffline", "true");
    station.ocpp_config.set("AllowOfflineTxForUnknownId", "true");
    station.start();
    ASSERT_TRUE(station.connect(csms));
    EXPECT_EQ(callStation(station, csms, "SendLocalList",
                          R"({"listVersion":1,"updateType":"Full","localAuthorizationList":[)"
                          R"({"idTag":"LISTED","idTagInfo":{"status":"Blocked","parentIdTag":"FLEET"}}]})"),
              R"({"status":"Accepted"})");

    // Pre-authorised from the list: no exchange
    std::string parent;
    // A listed Blocked tag is settled locally. A cached one is not: in
    // AcceptedRefreshesACachedBlocked the central system is still asked, and among cached entries
    // an Accepted one spares the exchange.
    EXPECT_EQ(station.manager->authorize("LISTED", parent), BLK);
    EXPECT_EQ(parent, "FLEET");
    EXPECT_EQ(csms.count("call"), 0);

    // An answer about a listed tag does not reach the cache
    station.manager->update("LISTED", info(ACC));
    EXPECT_TRUE(station.rows("AuthentCache").empty());

    // Asked when the list is not looked at first, and the answer is the verdict
    station.ocpp_config.set("LocalPreAuthorize", "false");
    // With the link up, the Accepted of the central system wins over the Blocked in the list;
    // LocalAuthorizeOffline does not matter while an answer arrives.
    EXPECT_EQ(station.manager->authorize("LISTED", parent), ACC);
    EXPECT_TRUE(csms.waitFor("call", [](const rapidjson::Document& e) { return e["method"] == "Authorize"; }));

    // ISO 15118 offline rules
    EXPECT_EQ(station.manager->iso15118Authorize("LISTED"), BLK);
    EXPECT_EQ(station.manager->iso15118Authorize("UNKNOWN"), ACC);
    ocpp::types::ocpp16::IdTokenInfoType token;
    token.status = BLK;
    // 4102444800 is 2100-01-01T00:00:00Z, far enough ahead for the entry to count as valid below.
    token.cacheExpiryDateTime = DateTime(4102444800);
    station.manager->iso15118Update("EMAID", token);
    EXPECT_EQ(station.rows("AuthentCache"), std::vector<std::string>{"EMAID:1::4102444800"});
    // Blocked can come from the cache row alone here; as an unknown tag EMAID would be accepted,
    // like UNKNOWN above.
    EXPECT_EQ(station.manager->iso15118Authorize("EMAID"), BLK);
    station.ocpp_config.set("LocalAuthorizeOffline", "false");
    // Without LocalAuthorizeOffline the result is Invalid even though unknown tags are still
    // allowed. authorize() differs: in LateNotLookedUpLocally the same pair of keys gives
    // Accepted.
    EXPECT_EQ(station.manager->iso15118Authorize("LISTED"), INV);
}

// Authorisation cache

TEST(AuthentCacheTest, EntriesExpiryAndConcurrentTx) {
    // The station is neither started nor connected; it lends its configuration, converters and
    // dispatcher to a cache on a separate database. The cache is declared last, so it is destroyed
    // before everything it was built from.
    Station station;
    testdir::ScratchDir other;
    ocpp::database::Database database;
    ASSERT_TRUE(database.open((other / "cache.db").string()));
    AuthentCache cache(station.stack_config, station.ocpp_config, database, station.converters, *station.dispatcher);

    // Read once, so that the expired entry (one second ago), the valid one (an hour ahead) and the
    // comparison of the returned expiry refer to the same instant.
    const std::time_t now = DateTime::now().timestamp();
    cache.update("PLAIN", info(AuthorizationStatus::ConcurrentTx));
    cache.update("EXPIRED", info(ACC, "P", now - 1));
    cache.update("LATER", info(BLK, "PARENT", now + 3600));

    IdTagInfo found;
    ASSERT_TRUE(cache.check("PLAIN", found));
    // A ConcurrentTx entry comes back from the cache as Accepted. The local list differs and keeps
    // that status, as the 4 in the rows of UpdatesAndVersionRules shows.
    EXPECT_EQ(found.status, ACC);
    EXPECT_FALSE(found.parentIdTag.isSet());
    EXPECT_FALSE(found.expiryDate.isSet());
    EXPECT_FALSE(cache.check("plain", found)) << "tags compare exactly";
    EXPECT_FALSE(cache.check("EXPIRED", found));
    ASSERT_TRUE(cache.check("LATER", found));
    EXPECT_EQ(found.status, BLK);
    EXPECT_EQ(found.parentIdTag.value().str(), "PARENT");
    EXPECT_EQ(found.expiryDate.value(), DateTime(now + 3600));

    // The expired row is gone, an update changes its row in place
    cache.update("PLAIN", info(AuthorizationStatus::Expired, "NEW"));
    auto query = database.query("SELECT id, tag, status, parent FROM AuthentCache ORDER BY id;");
    ASSERT_TRUE(query && query->exec() && query->hasRows());
    // The id is still 1, so the update did not delete and insert again. That matters because a new
    // id would move the tag to the end of the eviction order.
    EXPECT_EQ(query->getInt32(0), 1);
    EXPECT_EQ(query->getString(1), "PLAIN");
    EXPECT_EQ(query->getInt32(2), 2);
    EXPECT_EQ(query->getString(3), "NEW");
    // LATER follows directly after PLAIN: the row of EXPIRED, inserted between them, was removed
    // by the check that found it out of date.
    ASSERT_TRUE(query->next());
    EXPECT_EQ(query->getString(1), "LATER");
    EXPECT_FALSE(query->next());
}

TEST(AuthentCacheTest, BoundKeepsTheLatestInsertsAndFollowsAChange) {
    Station station;
    station.stack_config.set("AuthentCacheMaxEntriesCount", "3");
    station.start();
    // With a bound of 3 the fourth insert pushes out the oldest: A goes and B, C, D remain.
    for (const char* tag : {"A", "B", "C", "D"}) {
        station.manager->update(tag, info(ACC));
    }
    station.manager->update("B", info(BLK));  // an update keeps its place in the eviction order
    EXPECT_EQ(station.rows("AuthentCache"), (std::vector<std::string>{"B:1::-", "C:0::-", "D:0::-"}));

    // Same bound: nothing trimmed; a smaller one trims the oldest at once; a larger one holds more
    station.stop();
    station.start();
    EXPECT_EQ(station.rows("AuthentCache").size(), 3u);
    station.stop();
    // Changed while the manager is down; the new bound takes effect when start() builds the next
    // one. Of B, C, D the oldest, B, is trimmed although its status was updated last.
    station.stack_config.set("AuthentCacheMaxEntriesCount", "2");
    station.start();
    EXPECT_EQ(station.rows("AuthentCache"), (std::vector<std::string>{"C:0::-", "D:0::-"}));
    station.stop();
    station.stack_config.set("AuthentCacheMaxEntriesCount", "4");
    station.start();
    // Starting from C, D with a bound of 4, E and F fill the cache and G pushes out C, leaving D,
    // E, F, G.
    for (const char* tag : {"E", "F", "G"}) {
        station.manager->update(tag, info(ACC));
    }
    EXPECT_EQ(station.rows("AuthentCache"), (std::vector<std::string>{"D:0::-", "E:0::-", "F:0::-", "G:0::-"}));
}

TEST(AuthentCacheTest, ClearCacheFollowsTheEnabledKey) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.start();
    ASSERT_TRUE(station.connect(csms));
    station.manager->update("A", info(ACC));
    station.manager->update("B", info(BLK));

    // A disabled cache refuses to be cleared and keeps its rows, so both entries are still there
    // when the key is switched back on.
    station.ocpp_config.set("AuthorizationCacheEnabled", "false");
    EXPECT_EQ(callStation(station, csms, "ClearCache", "{}"), R"({"status":"Rejected"})");
    EXPECT_EQ(station.rows("AuthentCache").size(), 2u);
    station.ocpp_config.set("AuthorizationCacheEnabled", "true");
    EXPECT_EQ(callStation(station, csms, "ClearCache", "{}"), R"({"status":"Accepted"})");
    EXPECT_TRUE(station.rows("AuthentCache").empty());
}

// Local list

struct ListStep {
    // Names the step in the failure message, since the steps share one loop.
    const char* what;
    /** Key changes before the step, as "Key=value" (empty for none) */
    const char* setting;
    /** SendLocalList params, or empty for a GetLocalListVersion */
    const char* request;
    // Compared as text, so spelling, spacing and member order count.
    const char* answer;
    /** Rows afterwards as "tag:status:parent:expiry", joined by ' ' */
    const char* rows;
};

std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) {
        text += (text.empty() ? "" : " ") + row;
    }
    return text;
}

// Runs the steps in order against one station, so a step starts from the list, version and keys
// the previous one left. Inserting or moving a step changes what the later ones must expect.
TEST(AuthentLocalListTest, UpdatesAndVersionRules) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    // The two limits differ so that they can be told apart: a full list of 4 entries passes the
    // request limit but exceeds the list limit of 3, while 5 entries exceed the request limit.
    station.ocpp_config.set("LocalAuthListMaxLength", "3");
    station.ocpp_config.set("SendLocalListMaxLength", "4");
    station.start();
    ASSERT_TRUE(station.connect(csms));
    std::string key;
    ASSERT_TRUE(station.internal_config->getKey("LocalListVersion", key));
    EXPECT_EQ(key, "0");

    // A differential update needs a version above the current one, so 5 after 5 is a mismatch,
    // while a full list may go back from 9 to 2. In the differential to version 6, A is removed, B
    // is changed in place and loses its parent and expiry, C is added after it, and removing the
    // unlisted Z is no error.
    const std::vector<ListStep> steps = {
        {"new database", "", "", R"({"listVersion":0})", ""},
        {"full", "",
         R"({"listVersion":5,"updateType":"Full","localAuthorizationList":[{"idTag":"A","idTagInfo":{"status":"Accepted"}},)"
         R"({"idTag":"B","idTagInfo":{"status":"Blocked","parentIdTag":"P","expiryDate":"2100-01-01T00:00:00Z"}}]})",
         R"({"status":"Accepted"})", "A:0::- B:1:P:4102444800"},
        {"version read", "", "", R"({"listVersion":5})", "A:0::- B:1:P:4102444800"},
        {"differential of the same version", "",
         R"({"listVersion":5,"updateType":"Differential","localAuthorizationList":[{"idTag":"C","idTagInfo":{"status":"Accepted"}}]})",
         R"({"status":"VersionMismatch"})", "A:0::- B:1:P:4102444800"},
        {"differential: remove, add, change", "",
         R"({"listVersion":6,"updateType":"Differential","localAuthorizationList":[{"idTag":"A"},)"
         R"({"idTag":"C","idTagInfo":{"status":"ConcurrentTx"}},{"idTag":"B","idTagInfo":{"status":"Expired"}},{"idTag":"Z"}]})",
         R"({"status":"Accepted"})", "B:2::- C:4::-"},
        {"full without an idTagInfo", "",
         R"({"listVersion":7,"updateType":"Full","localAuthorizationList":[{"idTag":"D","idTagInfo":{"status":"Accepted"}},{"idTag":"E"}]})",
         R"({"status":"Failed"})", "B:2::- C:4::-"},
        {"full beyond LocalAuthListMaxLength", "",
         R"({"listVersion":7,"updateType":"Full","localAuthorizationList":[{"idTag":"D","idTagInfo":{"status":"Accepted"}},)"
         R"({"idTag":"E","idTagInfo":{"status":"Accepted"}},{"idTag":"F","idTagInfo":{"status":"Accepted"}},{"idTag":"G","idTagInfo":{"status":"Accepted"}}]})",
         R"({"status":"Failed"})", "B:2::- C:4::-"},
        {"differential may grow beyond it", "",
         R"({"listVersion":7,"updateType":"Differential","localAuthorizationList":[{"idTag":"D","idTagInfo":{"status":"Accepted"}},)"
         R"({"idTag":"E","idTagInfo":{"status":"Accepted"}}]})",
         R"({"status":"Accepted"})", "B:2::- C:4::- D:0::- E:0::-"},
        {"request beyond SendLocalListMaxLength", "",
         R"({"listVersion":8,"updateType":"Differential","localAuthorizationList":[{"idTag":"1"},{"idTag":"2"},{"idTag":"3"},{"idTag":"4"},{"idTag":"5"}]})",
         R"({"status":"Failed"})", "B:2::- C:4::- D:0::- E:0::-"},
        {"negative version", "", R"({"listVersion":-1,"updateType":"Full"})", R"({"status":"Failed"})",
         "B:2::- C:4::- D:0::- E:0::-"},
        {"empty full", "", R"({"listVersion":9,"updateType":"Full"})", R"({"status":"Accepted"})", ""},
        {"full with an earlier version", "",
         R"({"listVersion":2,"updateType":"Full","localAuthorizationList":[{"idTag":"A","idTagInfo":{"status":"Accepted"}}]})",
         R"({"status":"Accepted"})", "A:0::-"},
        {"disabled: not supported", "LocalAuthListEnabled=false", R"({"listVersion":-1,"updateType":"Full"})",
         R"({"status":"NotSupported"})", "A:0::-"},
        {"disabled: version -1", "", "", R"({"listVersion":-1})", "A:0::-"},
        {"enabled again", "LocalAuthListEnabled=true", "", R"({"listVersion":2})", "A:0::-"},
    };
    for (const auto& step : steps) {
        const std::string setting = step.setting;
        if (!setting.empty()) {
            // "LocalAuthListEnabled=false" splits at the first '=' into key and value. The setting
            // stays in force for later steps, which is why the step that reads version -1 has none
            // of its own.
            station.ocpp_config.set(setting.substr(0, setting.find('=')), setting.substr(setting.find('=') + 1));
        }
        const std::string request = step.request;
        const std::string answer = request.empty() ? callStation(station, csms, "GetLocalListVersion", "{}")
                                                   : callStation(station, csms, "SendLocalList", request);
        EXPECT_EQ(answer, step.answer) << step.what;
        // Checked after refused requests as well, which proves that a refusal leaves the stored
        // list untouched.
        EXPECT_EQ(joined(station.rows("AuthentLocalList")), step.rows) << step.what;
    }

    // The version survives a restart
    station.stop();
    station.start();
    ASSERT_TRUE(station.connect(csms, 2));
    ASSERT_TRUE(station.internal_config->getKey("LocalListVersion", key));
    // 2 comes from the last accepted full list. The -1 reported while the list was disabled was an
    // answer and not a stored value.
    EXPECT_EQ(key, "2");
    EXPECT_EQ(callStation(station, csms, "GetLocalListVersion", "{}"), R"({"listVersion":2})");
}

// Makes the database refuse an insert after earlier changes of the same update have succeeded. The
// list and its version must then be as before the update, so the changes have to take effect
// together or not at all.
TEST(AuthentLocalListTest, AFailureHalfWayKeepsTheListAndItsVersion) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.start();
    ASSERT_TRUE(station.connect(csms));
    ASSERT_EQ(callStation(station, csms, "SendLocalList",
                          R"({"listVersion":3,"updateType":"Full","localAuthorizationList":[{"idTag":"OLD","idTagInfo":{"status":"Accepted"}}]})"),
              R"({"status":"Accepted"})");
    // The trigger aborts the insert of the tag BAD and lets other tags pass. It stays in place to
    // the end of the test, so the final update with NEW runs under it too.
    auto trigger = station.database.query(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON AuthentLocalList WHEN NEW.tag = 'BAD' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(trigger && trigger->exec());
    trigger.reset();

    // In both updates BAD comes last. By then the full list has to replace OLD and add NEW, and
    // the differential has to remove OLD, so there is earlier work to undo.
    const char* updates[] = {
        R"({"listVersion":4,"updateType":"Full","localAuthorizationList":[{"idTag":"NEW","idTagInfo":{"status":"Accepted"}},)"
        R"({"idTag":"BAD","idTagInfo":{"status":"Accepted"}}]})",
        R"({"listVersion":4,"updateType":"Differential","localAuthorizationList":[{"idTag":"OLD"},)"
        R"({"idTag":"BAD","idTagInfo":{"status":"Accepted"}}]})"};
    for (const char* update : updates) {
        EXPECT_EQ(callStation(station, csms, "SendLocalList", update), R"({"status":"Failed"})") << update;
        EXPECT_EQ(station.rows("AuthentLocalList"), std::vector<std::string>{"OLD:0::-"}) << update;
        // The version must still be 3: had it moved to 4 with the failed update, the differential
        // with version 4 that follows would be answered with VersionMismatch.
        EXPECT_EQ(callStation(station, csms, "GetLocalListVersion", "{}"), R"({"listVersion":3})");
    }
    // The next update goes through
    EXPECT_EQ(callStation(station, csms, "SendLocalList",
                          R"({"listVersion":4,"updateType":"Differential","localAuthorizationList":[{"idTag":"NEW","idTagInfo":{"status":"Blocked"}}]})"),
              R"({"status":"Accepted"})");
    EXPECT_EQ(station.rows("AuthentLocalList"), (std::vector<std::string>{"OLD:0::-", "NEW:1::-"}));
}

// Needs no central system: the list is handed straight to the dispatcher, and the unconnected
// station decides offline. No link thread is running, so dispatch_mutex is not taken.
TEST(AuthentLocalListTest, ExpiredEntriesAreNotValidButStay) {
    Station station;
    station.ocpp_config.set("LocalAuthorizeOffline", "true");
    station.start();
    rapidjson::Document response;
    response.SetObject();
    std::string code;
    std::string message;
    // Computed at run time and placed in the JSON text, so the entry is already one second out of
    // date when it is stored.
    const std::string past = DateTime(DateTime::now().timestamp() - 1).str();
    ASSERT_TRUE(station.dispatcher->dispatchMessage(
        "SendLocalList",
        msgtest::parse(R"({"listVersion":1,"updateType":"Full","localAuthorizationList":[{"idTag":"OLD","idTagInfo":{"status":"Accepted","expiryDate":")" +
                       past + R"("}}]})"),
        response, code, message))
        << code << " " << message;
    std::string parent;
    // The entry itself says Accepted, so the refusal can only come from its expiry date.
    EXPECT_EQ(station.manager->authorize("OLD", parent), INV) << "offline, found nowhere valid";
    // The cache drops an expired row when it is looked up; the list keeps it, so its content stays
    // what the central system sent.
    EXPECT_EQ(station.rows("AuthentLocalList").size(), 1u);
}
