// The OCPP 2.0.1 charge point against the ocpp-rpc central system peer (strict mode): its store
// and uptime, the link by security profile, the forwarding of every incoming action and the
// typed calls.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp20/ichargepoint20.h"
#include "messages/ocpp20/authorize.h"
#include "messages/ocpp20/boot_notification.h"
#include "messages/ocpp20/heartbeat.h"
#include "messages/ocpp20/reset.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp20/status_notification.h"
#include "messages/ocpp20/transaction_event.h"
#include "node_peer.h"
#include "scratch_dir.h"
#include "stdout_capture.h"
#include "support/ocpp20_doubles.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"
#include "x509_test_pki.h"

namespace fs = std::filesystem;
using namespace ocpp::messages::ocpp20;
using ocpp::chargepoint::ocpp20::IChargePoint20;
using peertest::NodePeer;
using peertest::text;

namespace {

// Longest wait for a link event before a test counts it as missing. It is a bound and not a delay,
// so it can be generous for a loaded machine.
constexpr auto PATIENCE = std::chrono::seconds(30);

/** Rows of a query on the database file, each row's columns joined by '|'; "<error>" when it fails */
std::vector<std::string> rows(const fs::path& db, const std::string& query) {
    std::vector<std::string> result;
    sqlite3* handle = nullptr;
    // Read-only, so that looking cannot change what is looked at: a default open would create a
    // missing file, while this one fails and gives "<error>".
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails, so it is closed here too; closing
        // a null handle does nothing.
        sqlite3_close(handle);
        return {"<error>"};
    }
    // The charge point may be writing to the same file, so a locked database is retried for up to
    // ten seconds.
    sqlite3_busy_timeout(handle, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        result.push_back("<error>");
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); i++) {
                const unsigned char* value = sqlite3_column_text(statement, i);
                // The text is copied at once because SQLite's pointer holds only until the next
                // step. A NULL column becomes an empty part, so the number of bars stays the same.
                row += (i == 0 ? "" : "|") + std::string(value == nullptr ? "" : reinterpret_cast<const char*>(value));
            }
            result.push_back(row);
        }
    }
    // The statement has to go before the connection, as sqlite3_close refuses while one is open.
    // Finalizing the null left by a failed prepare is harmless.
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return result;
}

/** Value of an internal configuration key; "<missing>" without it */
std::string key(const fs::path& db, const std::string& name) {
    // The name goes into the SQL text as it is, so it must not hold a quote. When the value is
    // missing or the query fails, the text returned is not a number, and std::stol on it throws
    // instead of giving 0.
    const auto found = rows(db, "SELECT value FROM InternalConfig WHERE key='" + name + "';");
    return found.empty() ? "<missing>" : found.front();
}

void execute(const fs::path& db, const std::string& statement) {
    sqlite3* handle = nullptr;
    // ASSERT_EQ needs a function that returns void, and it leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sqlite3_busy_timeout(handle, 10000);
    // sqlite3_exec runs several statements in one go, which lets a test change a few keys with a
    // single text.
    EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(handle);
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned on purpose: a signed byte above 0x7F would shift to a negative
    // index. High digit first, the bytes of "CP" (0x43, 0x50) give "4350".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

/** Standard output (the stack's log lines) captured, written out again at the end */
class LogOutput {
public:
    // Capturing starts here, so tests declare this before the charge point they watch; it then
    // also outlives that charge point and catches what its destructor logs.
    LogOutput() : m_capture(new StdoutCapture()) {}
    ~LogOutput() {
        // The order matters: the text is fetched while the capture exists, and the capture is
        // ended before writing, or the text would be captured again instead of reaching the real
        // output.
        const std::string all = m_capture->text();
        m_capture.reset();
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fflush(stdout);
    }
    std::string text() const { return m_capture->text(); }
    size_t count(const std::string& needle) const { return m_capture->count(needle); }

private:
    std::unique_ptr<StdoutCapture> m_capture;
};

x509test::Pki& pki() {
    // Built on the first call and kept for the rest of the process, so the certificates are
    // generated once for all profile cases. The object is never deleted.
    static x509test::Pki* s_pki = [] {
        auto* p = new x509test::Pki();
        p->root("ca", "/CN=Test CA");
        // This root signs nothing. It is the CA given to the station when the server's certificate
        // must not be accepted through the CA.
        p->root("other_ca", "/CN=Other CA");
        // The peer is reached by address, so the address is also listed under subjectAltName,
        // where TLS clients look for it.
        p->issue("server", "/CN=127.0.0.1", "ca", "server_ext", "", "", "",
                 "[ server_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
        // The common name is the subject the profile 3 case expects the central system to see.
        p->issue("client", "/CN=CP001", "ca", "client_ext", "", "", "",
                 "[ client_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = clientAuth\n");
        // A certificate signed by itself, outside both roots, for the cases about the self-signed
        // flag.
        x509test::mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                          p->path("self.key").string() + " -out " + p->path("self.pem").string() +
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 30");
        return p;
    }();
    return *s_pki;
}

std::string pkiFile(const std::string& name) { return pki().path(name).string(); }

/** Settings and events handler of one charge point, its database in a scratch folder */
struct Station {
    // Members are built before this body runs, so the scratch folder already exists when db() asks
    // for its path.
    Station() { config.set("DatabasePath", db().string()); }
    /** The folder of the database does not exist before the first charge point */
    fs::path db() const { return dir.path() / "ocpp" / "ocpp201.db"; }
    // Each call gives a new charge point on the same settings, handler and database file, which is
    // how tests imitate a restart. The station has to outlive the result.
    std::unique_ptr<IChargePoint20> create() { return IChargePoint20::create(config, events); }
    void connectTo(const NodePeer& peer, const std::string& scheme = "ws") {
        // The identifier is left out because the charge point appends it to the URL itself. The
        // port is known only once the peer has started.
        config.set("ConnectionUrl", scheme + "://127.0.0.1:" + std::to_string(peer.port()) + "/ocpp");
    }

    // Declared first and so destroyed last, after the settings and the handler.
    testdir::ScratchDir dir;
    ocpp20test::Config config;
    ocpp20test::EventsHandler events;
};

/** A charge point connected to a fresh peer */
struct Linked {
    // The order is fixed: the peer starts first so that its port exists, prepare changes settings
    // before the charge point is created, and the constructor returns after the link was reported.
    // Tests can therefore make calls at once.
    explicit Linked(const std::function<void(Station&)>& prepare = nullptr) {
        EXPECT_TRUE(peer.start("cs20.js"));
        station.connectTo(peer);
        if (prepare) {
            prepare(station);
        }
        cp = station.create();
        EXPECT_TRUE(cp->start());
        EXPECT_TRUE(station.events.waitFor("connectionStateChanged 1", PATIENCE));
    }
    /** Sends a command and waits until the peer took it */
    void command(const std::string& json) {
        const std::string id = std::to_string(++commands);
        // The closing brace is cut off and the id put in its place, so the argument has to be an
        // object with at least one member and nothing behind the brace. {"cmd":"refuse","on":true}
        // becomes {"cmd":"refuse","on":true,"id":"1"}.
        peer.command(json.substr(0, json.size() - 1) + ",\"id\":\"" + id + "\"}");
        // Waiting for the acknowledgement with this very id makes sure a reply rule is in force
        // before the test sends the call it is meant for.
        EXPECT_TRUE(peer.waitFor("ack", [&](const rapidjson::Document& d) { return text(d, "id") == id; }));
    }
    // Looks only at the events received so far, so it belongs after the exchanges it should cover.
    bool noValidationFailure() { return peer.count("strictValidationFailure") == 0; }

    // Members are destroyed in reverse order: the charge point goes first, while its handler, its
    // settings and the peer it talks to still exist.
    NodePeer peer;
    Station station;
    std::unique_ptr<IChargePoint20> cp;
    int commands = 0;
};

NodePeer::Predicate method(const std::string& name) {
    // The name is copied into the predicate, which is used after this function has returned.
    return [name](const rapidjson::Document& d) { return text(d, "method") == name; };
}

// Store and uptime

TEST(ChargePoint20Store, SevenKeysCreatedThenKeptAndTotalsCarriedOver) {
    Station station;
    // Creating the charge point is enough to fill the store; no start is needed. It is destroyed
    // at once so that the rows are read from a finished file.
    station.create().reset();
    EXPECT_EQ(rows(station.db(), "SELECT key, value FROM InternalConfig ORDER BY id;"),
              (std::vector<std::string>{"StackVersion|2.0.0", "LastSessionStartDate|", "LastSessionUpTime|0",
                                        "LastSessionDisconnectedTime|0", "TotalUpTime|0", "TotalDisconnectedTime|0",
                                        "LastConnectionUrl|"}));

    // Totals read as strtol does; the session keys are left as they are until a save
    execute(station.db(), "UPDATE InternalConfig SET value='1.9' WHERE key='StackVersion';"
                          "UPDATE InternalConfig SET value='12abc' WHERE key='TotalUpTime';"
                          "UPDATE InternalConfig SET value='abc' WHERE key='TotalDisconnectedTime';"
                          "UPDATE InternalConfig SET value='7' WHERE key='LastSessionUpTime';");
    auto cp = station.create();
    // Creation rewrites the version, changed to 1.9 above, but leaves the session value 7 alone.
    EXPECT_EQ(key(station.db(), "StackVersion"), "2.0.0");
    EXPECT_EQ(key(station.db(), "LastSessionUpTime"), "7");
    ASSERT_TRUE(cp->start());
    const std::string started = key(station.db(), "LastSessionStartDate");
    ocpp::types::DateTime date;
    EXPECT_TRUE(date.assign(started)) << started;
    // Writing the parsed date out again must give the same text, so the stored form is exactly the
    // one DateTime produces.
    EXPECT_EQ(date.str(), started);
    EXPECT_TRUE(cp->stop());
    const long session = std::stol(key(station.db(), "LastSessionUpTime"));
    const long session_down = std::stol(key(station.db(), "LastSessionDisconnectedTime"));
    // The stored "12abc" counts as 12, so with a session of 3 the new total would be 15. The other
    // total was "abc", which counts as 0 and leaves the session's share alone.
    EXPECT_EQ(std::stol(key(station.db(), "TotalUpTime")), 12 + session);
    EXPECT_EQ(std::stol(key(station.db(), "TotalDisconnectedTime")), session_down);
    cp.reset();

    // A reset starts the file afresh
    cp = station.create();
    EXPECT_TRUE(cp->resetData());
    // Seven keys again, four of them "0": the two session counters and the two totals.
    EXPECT_EQ(rows(station.db(), "SELECT count(*), sum(value='0') FROM InternalConfig;"),
              std::vector<std::string>{"7|4"});
    EXPECT_EQ(key(station.db(), "TotalUpTime"), "0");
}

// Without a database path each step still succeeds and only the storing is dropped. The untouched
// scratch folder shows that not even the database's subfolder was made.
TEST(ChargePoint20Store, WithoutDatabasePathNothingIsStored) {
    Station station;
    station.config.set("DatabasePath", "");
    auto cp = station.create();
    EXPECT_TRUE(cp->resetData());
    ASSERT_TRUE(cp->start());
    EXPECT_TRUE(cp->stop());
    cp.reset();
    EXPECT_TRUE(fs::is_empty(station.dir.path()));
}

// The ticks are real time, so both stacks run side by side instead of one after the other. Without
// a link each tick counts both as uptime and as disconnected time; with a link only the first few
// may count as disconnected.
TEST(ChargePoint20Store, UptimeSavedEvery15TicksAndAtStop) {
    // Two stacks for the same seconds: one with its link up, one whose link never comes up
    Linked up;
    Station down;
    auto cp_down = down.create();
    // Done before the start, since a started charge point refuses it, as the next lines show for
    // the linked one.
    ASSERT_TRUE(cp_down->resetData());
    ASSERT_TRUE(cp_down->start());
    ASSERT_TRUE(up.cp->resetData() == false) << "refused while started";

    auto saved15 = [](const Station& s) {
        // The station is held by reference and must outlive the predicate. Testing for exactly 15
        // is enough, because the stored value stays there until the next periodic save.
        return [&s] { return key(s.db(), "LastSessionUpTime") == "15"; };
    };
    ASSERT_TRUE(peertest::waitUntil(saved15(down), std::chrono::seconds(60)));
    // A save writes its four keys one after the other, the total disconnected time last
    ASSERT_TRUE(peertest::waitUntil([&] { return key(down.db(), "TotalDisconnectedTime") != "0"; },
                                    std::chrono::seconds(60)));
    EXPECT_EQ(key(down.db(), "LastSessionDisconnectedTime"), "15");
    EXPECT_EQ(key(down.db(), "TotalUpTime"), "15");
    EXPECT_EQ(key(down.db(), "TotalDisconnectedTime"), "15");
    ASSERT_TRUE(peertest::waitUntil(saved15(up.station), std::chrono::seconds(60)));
    // Only the ticks before the link came up count as disconnected (how many depends on the
    // machine's load)
    EXPECT_LT(std::stol(key(up.station.db(), "LastSessionDisconnectedTime")), 15);

    // Stop saves the counts as they are
    EXPECT_TRUE(cp_down->stop());
    const std::string at_stop = key(down.db(), "LastSessionUpTime");
    // Some ticks may have passed since the periodic save, so the value can be above 15. The totals
    // began at 0 and therefore equal the session's counters.
    EXPECT_GE(std::stol(at_stop), 15);
    EXPECT_EQ(key(down.db(), "TotalUpTime"), at_stop);
    EXPECT_EQ(key(down.db(), "LastSessionDisconnectedTime"), at_stop);
}

// Life cycle

TEST(ChargePoint20Life, RefusalsBeforeStartTwiceAndAfterStop) {
    LogOutput output;
    {
        Station never;
        // Created and destroyed within its own block, so its destructor has run before the log is
        // looked at.
        never.create().reset();
    }
    // Destroying a stack that never started is no misuse
    EXPECT_EQ(output.count("Stack already stopped"), 0u);
    EXPECT_EQ(output.count("Stopping OCPP stack"), 0u);

    Station station;
    auto cp = station.create();
    HeartbeatReq request;
    HeartbeatConf response;
    // Markers that must survive: a refused call leaves both strings alone, which is checked once,
    // after the last of the three refusals.
    std::string error = "untouched";
    std::string message = "untouched";
    EXPECT_FALSE(cp->call(request, response, error, message));
    EXPECT_FALSE(cp->reconnect());
    // Both refusals before the start together leave one such line; the pair after the stop brings
    // the count to 2.
    EXPECT_EQ(output.count("Stack stopped"), 1u);
    EXPECT_FALSE(cp->isConnected());

    ASSERT_TRUE(cp->start());
    EXPECT_FALSE(cp->start());
    EXPECT_EQ(output.count("Stack already started"), 1u);
    // The refusal must come before any work, so the line that announces the reset may not appear.
    EXPECT_FALSE(cp->resetData());
    EXPECT_EQ(output.count("Reset all data"), 0u);
    // The link is not up: nothing is sent
    EXPECT_FALSE(cp->call(request, response, error, message));
    EXPECT_EQ(output.count("[CP001] - Heartbeat => Timeout"), 1u);

    EXPECT_TRUE(cp->stop());
    EXPECT_FALSE(cp->stop());
    EXPECT_EQ(output.count("Stack already stopped"), 1u);
    EXPECT_FALSE(cp->call(request, response, error, message));
    // Still the single line from before the stop, so a stopped charge point turns the call away
    // before it reaches the sending.
    EXPECT_EQ(output.count("=> Timeout"), 1u);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(message, "untouched");
    EXPECT_FALSE(cp->reconnect());
    EXPECT_EQ(output.count("Stack stopped"), 2u);
    cp.reset();
    EXPECT_EQ(output.count("Stack already stopped"), 1u) << "destroying a stopped charge point";

    // Missing schemas: nothing is started
    Station no_schemas;
    // Points at a folder that was never created, so the validators cannot be loaded.
    no_schemas.config.set("JsonSchemasPath", (no_schemas.dir.path() / "none").string());
    auto bare = no_schemas.create();
    EXPECT_FALSE(bare->start());
    EXPECT_EQ(output.count("Unable to load all the messages validators"), 1u);
    // A failed start leaves the charge point in the stopped state, where reconnect is refused as
    // well.
    EXPECT_FALSE(bare->reconnect());

    // A database file that went away
    Station gone;
    auto lost = gone.create();
    // Creation made the file. Taking it away behind the charge point's back makes the deletion
    // inside resetData fail.
    fs::remove(gone.db());
    EXPECT_FALSE(lost->resetData());
    EXPECT_EQ(output.count("Unable to delete database"), 1u);
}

// Connection

struct UrlCase {
    // The path is put behind the port in ConnectionUrl, and request_path is the path the peer must
    // then see requested.
    const char* name;
    const char* path;
    const char* identifier;
    const char* request_path;
};

class ChargePoint20Url : public ::testing::TestWithParam<UrlCase> {};

// Exactly one slash stands between path and identifier, whether the URL ends in one or not. Only
// the identifier is escaped: "CP 01/A" becomes CP%2001%2FA, since a bare slash would start a new
// path segment, and the two bytes C3 A9 become %C3%A9.
TEST_P(ChargePoint20Url, IdentifierIsAppendedEncoded) {
    const UrlCase& param = GetParam();
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs20.js"));
    Station station;
    station.config.set("ConnectionUrl", "ws://127.0.0.1:" + std::to_string(cs.port()) + param.path);
    station.config.set("ChargePointIdentifier", param.identifier);
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    auto auth = cs.waitFor("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(text(*auth, "url"), param.request_path);
    // The peer decodes the path again, so the identity it reports must be the configured text and
    // not the escaped one.
    EXPECT_EQ(text(*auth, "identity"), param.identifier);
    auto connected = cs.waitFor("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(text(*connected, "protocol"), "ocpp2.0.1");
}

// The first column becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, ChargePoint20Url,
                         ::testing::Values(UrlCase{"WithoutTrailingSlash", "/ocpp", "CP1", "/ocpp/CP1"},
                                           UrlCase{"WithTrailingSlash", "/ocpp/", "CP1", "/ocpp/CP1"},
                                           UrlCase{"NoPath", "", "CP1", "/CP1"},
                                           UrlCase{"SpaceAndSlash", "/ocpp", "CP 01/A", "/ocpp/CP%2001%2FA"},
                                           UrlCase{"Utf8", "/ocpp", "\xC3\xA9", "/ocpp/%C3%A9"}),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// None means a plain ws link. RightCa and ClientCertificate lead to the same server files; what
// sets the latter apart is the flag that makes the server ask for a certificate. SelfSignedAllowed
// switches both the server's certificate and the station's settings.
enum class Tls { None, RightCa, SelfSignedAllowed, ClientCertificate };

// Two flags describe three endings: no attempt means that start() refuses, an attempt without a
// connection means that the link fails, and both mean a working link. A row that connects must
// also attempt.
struct ProfileCase {
    const char* name;
    unsigned int profile;
    const char* password;
    Tls tls;
    /** The central system asks for a client certificate signed by its CA */
    bool server_wants_client_certificate;
    /** start() launches a connection attempt */
    bool attempts;
    bool connects;
    /** The basic-auth password the central system sees; null: none */
    const char* seen_password;
    /** Subject of the client certificate the central system sees; null: none */
    const char* client_certificate;
    /** A log line that must appear, or null */
    const char* log_line;
};

class ChargePoint20Profile : public ::testing::TestWithParam<ProfileCase> {};

// Each row is judged from several sides: the result of start(), the events of the station, the
// credentials the peer saw and the log.
TEST_P(ChargePoint20Profile, CentralSystemSeesTheCredentialsOfTheProfile) {
    const ProfileCase& param = GetParam();
    std::vector<std::string> env;
    if (param.tls != Tls::None) {
        const std::string server = (param.tls == Tls::SelfSignedAllowed) ? "self" : "server";
        env.push_back("CS20_TLS_CERT=" + pkiFile(server + ".pem"));
        env.push_back("CS20_TLS_KEY=" + pkiFile(server + ".key"));
    }
    if (param.server_wants_client_certificate) {
        env.push_back("CS20_TLS_CLIENT_CA=" + pkiFile("ca.pem"));
    }
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs20.js", {}, env));

    Station station;
    station.connectTo(cs, (param.tls == Tls::None) ? "ws" : "wss");
    station.config.set("SecurityProfile", std::to_string(param.profile));
    station.config.set("BasicAuthPassword", param.password);
    station.config.set("TlsServerCertificateCa", pkiFile("ca.pem"));
    if (param.tls == Tls::SelfSignedAllowed) {
        station.config.set("TlsAllowSelfSignedCertificates", "true");
        // Replaces the CA set just above by one that did not sign the server's certificate, so the
        // link can succeed only through the self-signed flag.
        station.config.set("TlsServerCertificateCa", pkiFile("other_ca.pem"));
    }
    // Client certificate files configured in every case: only profiles 0 and 3 send them
    station.config.set("TlsClientCertificate", pkiFile("client.pem"));
    station.config.set("TlsClientCertificatePrivateKey", pkiFile("client.key"));

    // Declared before the charge point so that the lines written while it is created are captured
    // too.
    LogOutput output;
    auto cp = station.create();
    EXPECT_EQ(cp->start(), param.attempts);
    if (param.connects) {
        auto auth = cs.waitFor("auth");
        ASSERT_TRUE(auth);
        EXPECT_EQ(text(*auth, "identity"), "CP001");
        if (param.seen_password == nullptr) {
            // The peer reports a missing password as null, which is not the same as an empty one.
            EXPECT_TRUE((*auth)["password"].IsNull());
        } else {
            // The peer gives the password as hex digits, so the expected text is converted the
            // same way.
            EXPECT_EQ(text(*auth, "password"), hexOf(param.seen_password));
        }
        if (param.client_certificate == nullptr) {
            EXPECT_TRUE((*auth)["clientCert"].IsNull());
        } else {
            EXPECT_EQ(text(*auth, "clientCert"), param.client_certificate);
        }
        ASSERT_TRUE(cs.waitFor("connected"));
        EXPECT_TRUE(station.events.waitFor("connectionStateChanged 1", PATIENCE));
    } else if (param.attempts) {
        // Waits for the failure to be reported, so that the checks below do not run before the
        // attempt has ended.
        EXPECT_TRUE(station.events.waitFor("connectionFailed", PATIENCE));
    }
    // stop() stands on the left so that it runs for each row; its result counts only where start()
    // was expected to succeed.
    EXPECT_TRUE(cp->stop() || !param.attempts);
    EXPECT_EQ(cs.count("connected"), param.connects ? 1 : 0);
    if (!param.attempts) {
        EXPECT_EQ(cs.count("auth"), 0);
        // A refused start is told by its return value and the log alone; the handler hears
        // nothing.
        EXPECT_EQ(station.events.calls(), std::vector<std::string>{});
    }
    if (param.log_line != nullptr) {
        EXPECT_NE(output.text().find(param.log_line), std::string::npos) << param.log_line;
    }
    // A very short password could turn up in the log by chance, and a search for no text at all
    // always succeeds, so only longer ones are looked for.
    if (std::string(param.password).size() > 2) {
        EXPECT_EQ(output.text().find(param.password), std::string::npos) << "the password is never logged";
    }
}

// Rows are best read in pairs. The self-signed server is refused with profile 2 but accepted with
// profile 0, under the same settings. A server that demands a client certificate turns profile 2
// away and lets profile 3 in, and the latter sends no password although one is configured.
INSTANTIATE_TEST_SUITE_P(
    ProfilePasswordScheme, ChargePoint20Profile,
    ::testing::Values(
        ProfileCase{"P0PasswordWs", 0, "s3cr3t!", Tls::None, false, true, true, "s3cr3t!", nullptr, nullptr},
        ProfileCase{"P0NoPasswordWs", 0, "", Tls::None, false, true, true, nullptr, nullptr, nullptr},
        ProfileCase{"P1PasswordWs", 1, "s3cr3t!", Tls::None, false, true, true, "s3cr3t!", nullptr, nullptr},
        ProfileCase{"P1NoPassword", 1, "", Tls::None, false, false, false, nullptr, nullptr,
                    "Security profile 1 needs a basic authentication password"},
        ProfileCase{"P2PasswordWs", 2, "s3cr3t!", Tls::None, false, false, false, nullptr, nullptr,
                    "Security profile 2 needs a wss:// URL"},
        ProfileCase{"P2NoPasswordWss", 2, "", Tls::RightCa, false, false, false, nullptr, nullptr,
                    "Security profile 2 needs a basic authentication password"},
        ProfileCase{"P2PasswordWss", 2, "s3cr3t!", Tls::RightCa, false, true, true, "s3cr3t!", nullptr, nullptr},
        ProfileCase{"P2SelfSignedFlagIgnored", 2, "s3cr3t!", Tls::SelfSignedAllowed, false, true, false, nullptr,
                    nullptr, "are ignored with security profile 2"},
        ProfileCase{"P0SelfSignedFlagKept", 0, "", Tls::SelfSignedAllowed, false, true, true, nullptr, nullptr,
                    nullptr},
        ProfileCase{"P2SendsNoClientCertificate", 2, "s3cr3t!", Tls::ClientCertificate, true, true, false, nullptr,
                    nullptr, nullptr},
        ProfileCase{"P3ClientCertificateNoBasicAuth", 3, "s3cr3t!", Tls::ClientCertificate, true, true, true,
                    nullptr, "CP001", nullptr},
        ProfileCase{"P3Ws", 3, "", Tls::None, false, false, false, nullptr, nullptr,
                    "Security profile 3 needs a wss:// URL"}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

TEST(ChargePoint20Link, LossReportedRetriedAndStopIsSilent) {
    LogOutput output;
    Linked link;
    // The peer ends the link, so the station sees a loss it did not ask for.
    link.command(R"({"cmd":"close","code":1011})");
    EXPECT_TRUE(link.station.events.waitFor("connectionStateChanged 0", PATIENCE));
    // The transport retries by itself
    EXPECT_TRUE(peertest::waitUntil([&] { return link.station.events.count("connectionStateChanged 1") == 2u; },
                                    PATIENCE));
    EXPECT_TRUE(link.cp->isConnected());
    EXPECT_EQ(output.count("Connection lost with Central System"), 1u);
    EXPECT_TRUE(link.cp->stop());
    EXPECT_FALSE(link.cp->isConnected());
    // Both counts are still those of the loss above, so a requested stop adds neither an event nor
    // a warning.
    EXPECT_EQ(link.station.events.count("connectionStateChanged 0"), 1u);
    EXPECT_EQ(output.count("Connection lost with Central System"), 1u);
}

TEST(ChargePoint20Link, PingIntervalIsInSeconds) {
    Linked link([](Station& station) { station.config.set("WebSocketPingInterval", "1"); });
    EXPECT_TRUE(link.peer.waitFor("ping"));
}

TEST(ChargePoint20Link, ReconnectionsWithinASecondShareOneAttemptWithTheNewSettings) {
    LogOutput output;
    Linked link;
    // Takes the first connection's event out of the way, so that the next wait for "auth" gets the
    // new connection.
    ASSERT_TRUE(link.peer.waitFor("auth"));
    // Changed while the charge point runs; the settings are read again for the new connection.
    link.station.config.set("ChargePointIdentifier", "CP002");
    EXPECT_TRUE(link.cp->reconnect());
    // The second request also succeeds and writes its own line, yet it joins the attempt already
    // waiting.
    EXPECT_TRUE(link.cp->reconnect());
    EXPECT_EQ(output.count("Reconnect triggered"), 2u);
    auto auth = link.peer.waitFor("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(text(*auth, "identity"), "CP002");
    ASSERT_TRUE(peertest::waitUntil([&] { return link.station.events.count("connectionStateChanged 1") == 2u; },
                                    PATIENCE));
    HeartbeatReq request;
    HeartbeatConf response;
    std::string error;
    std::string message;
    // A real exchange shows that the new link is usable and not merely reported.
    EXPECT_TRUE(link.cp->call(request, response, error, message));
    // One for the first connection and one for both requests together.
    EXPECT_EQ(link.peer.count("auth"), 2);
}

// Forwarding

TEST(ChargePoint20Forwarding, EveryIncomingActionReachesItsHandlerConverted) {
    Linked link([](Station& station) {
        // Reset alone gets a real answer, so one action shows the way back of a result. The
        // handler's default for the others is a NotSupported error with the text "recorded".
        station.events.answer<ResetReq, ResetConf>(
            RESET_ACTION, [](const ResetReq&, ResetConf& response, std::string&, std::string&) {
                response.status = ocpp::types::ocpp20::ResetStatusEnumType::Scheduled;
                return true;
            });
    });
    size_t actions = 0;
    // Walking the action list itself brings a newly added incoming action under test without a
    // change here; the total checked at the end notices when the list loses or gains one.
    for (const auto& row : action_list::kRows) {
        if (!row.incoming) {
            continue;
        }
        actions++;
        const std::string name = row.name;
        // Only the action is named; the parameters that were sent come back with the answer and
        // are compared with the handler's record below.
        link.peer.command(R"({"cmd":"callMinimal","method":")" + name + "\"}");
        const bool answered = (name == RESET_ACTION);
        auto answer = link.peer.waitFor(answered ? "callResult" : "callError", method(name));
        ASSERT_TRUE(answer) << name;
        if (answered) {
            EXPECT_EQ(text((*answer)["result"], "status"), "Scheduled");
        } else {
            EXPECT_EQ(text(*answer, "code"), "NotSupported") << name;
            EXPECT_EQ(text(*answer, "message"), "recorded") << name;
        }
        // The record the handler got holds what was sent
        std::string recorded;
        for (const auto& call : link.station.events.calls()) {
            // The blank after the name keeps one action from matching another whose name merely
            // begins the same way.
            if (call.rfind("on" + name + " ", 0) == 0) {
                // Skips "on", the name and the blank: for Reset that is 5 + 3 = 8 characters, the
                // length of "onReset ". The rest is the request as JSON.
                recorded = call.substr(name.size() + 3);
            }
        }
        rapidjson::Document doc;
        doc.Parse(recorded.c_str());
        ASSERT_FALSE(doc.HasParseError()) << name << ": " << recorded;
        // RapidJSON compares objects without regard to the order of their members, so only a lost,
        // added or changed value fails.
        EXPECT_TRUE(doc == (*answer)["params"]) << name << ": " << recorded;
        EXPECT_EQ(link.station.events.count("on" + name + " "), 1u) << name;
    }
    EXPECT_EQ(actions, 41u);
    EXPECT_TRUE(link.noValidationFailure());
}

// The frame is complete OCPP-J text, and code is the error code expected in the reply.
struct RawCase {
    const char* name;
    const char* frame;
    const char* code;
};

TEST(ChargePoint20Forwarding, RawCallsRefusedBeforeTheHandler) {
    Linked link;
    const RawCase cases[] = {
        {"invalid payload", R"([2,"raw1","Reset",{"type":"Sometimes"}])", "PropertyConstraintViolation"},
        {"missing member", R"([2,"raw2","Reset",{}])", "OccurrenceConstraintViolation"},
        {"wrong type", R"([2,"raw5","Reset",{"type":7}])", "TypeConstraintViolation"},
        {"payload not an object", R"([2,"e2e-raw-3","Reset","x"])", "FormatViolation"},
        {"action the station sends", R"([2,"raw3","Heartbeat",{}])", "NotImplemented"},
        {"unknown action", R"([2,"raw4","MakeCoffee",{}])", "NotImplemented"},
    };
    for (const RawCase& c : cases) {
        rapidjson::Document frame;
        frame.Parse(c.frame);
        // The second element of a call frame is its id, which the reply repeats.
        const std::string id = frame[1].GetString();
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        // The frame is JSON that has to travel inside another JSON text, so the writer turns it
        // into a quoted string with its own quotes escaped.
        writer.String(c.frame);
        link.peer.command(std::string(R"({"cmd":"sendRaw","data":)") + buffer.GetString() + "}");
        // The peer's library did not make these calls itself, so the replies belong to none of its
        // pending ones and are reported as unmatched. The quotes around the id keep raw1 from
        // matching a longer id such as raw10.
        auto answer = link.peer.waitFor("unmatched", [&](const rapidjson::Document& d) {
            return text(d, "frame").find("\"" + id + "\"") != std::string::npos;
        });
        ASSERT_TRUE(answer) << c.name;
        rapidjson::Document reply;
        reply.Parse(text(*answer, "frame").c_str());
        ASSERT_TRUE(reply.IsArray() && reply.Size() >= 3) << c.name;
        // 4 marks a CALLERROR in OCPP-J; its third element is the error code.
        EXPECT_EQ(reply[0].GetInt(), 4) << c.name;
        EXPECT_STREQ(reply[2].GetString(), c.code) << c.name;
    }
    // Handler records begin with "on", while the link events begin with "connection" and are not
    // counted, so 0 means that no frame got through.
    EXPECT_EQ(link.station.events.count("on"), 0u);
}

// Numbers from the central system beyond what their field holds: refused before the handler, with
// the member named

struct NumberCase {
    const char* action;
    /** JSON pointer of the member within the action's valid payload */
    const char* field;
    // Kept as JSON text and parsed later, so a row can hold numbers that its field could not.
    const char* value;
    /** CALLERROR code expected; "NotSupported" is the handler's own answer: the value got through */
    const char* code;
    /** Part of the CALLERROR text */
    const char* text;
};

TEST(ChargePoint20Forwarding, NumbersBeyondTheirFieldRefusedBeforeTheHandler) {
    // Valid payloads, one per action. Each row changes a single member of one of them, so a
    // refusal can only come from that member.
    const std::map<std::string, std::string> bases = {
        {"SetChargingProfile",
         R"({"evseId":1,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile",)"
         R"("chargingProfileKind":"Relative","chargingSchedule":[{"id":1,"chargingRateUnit":"A",)"
         R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}]}})"},
        {"GetCompositeSchedule", R"({"duration":60,"evseId":1})"},
        {"ClearChargingProfile", R"({"chargingProfileCriteria":{"evseId":1}})"},
        {"GetChargingProfiles", R"({"requestId":1,"chargingProfile":{}})"},
        {"ReserveNow", R"({"id":1,"expiryDateTime":"2030-01-01T00:00:00Z","idToken":{"idToken":"TAG","type":"ISO14443"}})"},
        {"RequestStartTransaction", R"({"remoteStartId":1,"idToken":{"idToken":"TAG","type":"ISO14443"}})"},
        {"UnlockConnector", R"({"evseId":1,"connectorId":1})"},
        {"ChangeAvailability", R"({"operationalStatus":"Operative","evse":{"id":1}})"},
        {"TriggerMessage", R"({"requestedMessage":"Heartbeat","evse":{"id":1}})"},
        {"Reset", R"({"type":"Immediate"})"},
        {"GetLog", R"({"logType":"DiagnosticsLog","requestId":1,"log":{"remoteLocation":"ftp://127.0.0.1:1/"}})"},
        {"UpdateFirmware",
         R"({"requestId":1,"firmware":{"location":"ftp://127.0.0.1:1/fw","retrieveDateTime":"2030-01-01T00:00:00Z"}})"},
        {"SetVariableMonitoring",
         R"({"setMonitoringData":[{"value":1,"type":"UpperThreshold","severity":1,"component":{"name":"EVSE"},)"
         R"("variable":{"name":"Power"}}]})"},
    };
    const char* const type = "TypeConstraintViolation";
    const char* const through = "NotSupported";
    // Rows sit close to the limits. numberPhases refuses 0 and 4 and accepts 3; a limit of 3.4e38
    // still fits a float, whose largest value is about 3.403e38, and -1e39 does not. Ranges belong
    // to the message: evseId 0 passes in SetChargingProfile and is refused in
    // RequestStartTransaction.
    const std::vector<NumberCase> cases = {
        {"SetChargingProfile", "/evseId", "0", through, "recorded"},
        {"SetChargingProfile", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"SetChargingProfile", "/evseId", "2147483648", type, "evseId parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/id", "-2147483649", type, "id parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/stackLevel", "-1", type, "stackLevel parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/stackLevel", "2147483648", type,
         "stackLevel parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/duration", "-1", type,
         "duration parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/startPeriod", "-1", type,
         "startPeriod parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/numberPhases", "0", type,
         "numberPhases parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/numberPhases", "4", type,
         "numberPhases parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/numberPhases", "3",
         through, "recorded"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/phaseToUse", "4", type,
         "phaseToUse parameter is out of range"},
        {"GetCompositeSchedule", "/duration", "-1", type, "duration parameter is out of range"},
        {"GetCompositeSchedule", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"ClearChargingProfile", "/chargingProfileCriteria/evseId", "-1", type, "evseId parameter is out of range"},
        {"ClearChargingProfile", "/chargingProfileCriteria/stackLevel", "-1", type,
         "stackLevel parameter is out of range"},
        {"ClearChargingProfile", "/chargingProfileId", "2147483648", type, "chargingProfileId parameter is out of range"},
        {"GetChargingProfiles", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"GetChargingProfiles", "/chargingProfile/stackLevel", "-1", type, "stackLevel parameter is out of range"},
        {"GetChargingProfiles", "/requestId", "2147483648", type, "requestId parameter is out of range"},
        {"ReserveNow", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"ReserveNow", "/id", "2147483648", type, "id parameter is out of range"},
        {"RequestStartTransaction", "/evseId", "0", type, "evseId parameter is out of range"},
        {"RequestStartTransaction", "/remoteStartId", "2147483648", type, "remoteStartId parameter is out of range"},
        {"UnlockConnector", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"UnlockConnector", "/connectorId", "-1", type, "connectorId parameter is out of range"},
        {"ChangeAvailability", "/evse/id", "-1", type, "id parameter is out of range"},
        {"ChangeAvailability", "/evse/connectorId", "-1", type, "connectorId parameter is out of range"},
        {"TriggerMessage", "/evse/id", "2147483648", type, "id parameter is out of range"},
        {"Reset", "/evseId", "-1", type, "evseId parameter is out of range"},
        {"GetLog", "/retries", "-1", type, "retries parameter is out of range"},
        {"GetLog", "/retryInterval", "-1", type, "retryInterval parameter is out of range"},
        {"UpdateFirmware", "/retries", "-1", type, "retries parameter is out of range"},
        {"UpdateFirmware", "/retryInterval", "2147483648", type, "retryInterval parameter is out of range"},
        {"UpdateFirmware", "/retryInterval", "0", through, "recorded"},
        // Decimals beyond the single-precision range, never clamped
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/limit", "1e300", type,
         "limit parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/limit", "-1e39", type,
         "limit parameter is out of range"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/chargingSchedulePeriod/0/limit", "3.4e38", through,
         "recorded"},
        {"SetChargingProfile", "/chargingProfile/chargingSchedule/0/minChargingRate", "1e300", type,
         "minChargingRate parameter is out of range"},
        {"SetVariableMonitoring", "/setMonitoringData/0/value", "1e39", type, "value parameter is out of range"},
    };
    Linked link;
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.field + " " + c.value);
        rapidjson::Document params;
        params.Parse(bases.at(c.action).c_str());
        rapidjson::Document number;
        number.Parse(c.value);
        // Set also creates members that are not there yet, so a row can name an optional one such
        // as retries, which the base payload of GetLog leaves out.
        rapidjson::Pointer(c.field).Set(params, number);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        params.Accept(writer);
        // Several rows use the same action on one link, so the count is taken before the call and
        // compared as a difference.
        const size_t handled = link.station.events.count(std::string("on") + c.action + " ");
        link.peer.command(std::string(R"({"cmd":"call","method":")") + c.action + R"(","params":)" +
                          buffer.GetString() + "}");
        // Accepted values end as an error too, since the handler answers NotSupported; the code
        // and the handler's count tell the two endings apart.
        auto answer = link.peer.waitFor("callError", method(c.action));
        ASSERT_TRUE(answer);
        EXPECT_EQ(text(*answer, "code"), c.code);
        EXPECT_NE(text(*answer, "message").find(c.text), std::string::npos) << text(*answer, "message");
        // The left side is made a string so that the texts are compared and not the addresses.
        const bool through_expected = std::string(c.code) == through;
        EXPECT_EQ(link.station.events.count(std::string("on") + c.action + " "), handled + (through_expected ? 1u : 0u));
    }
    EXPECT_TRUE(link.noValidationFailure());
}

// Typed calls

struct CallCase {
    const char* name;
    /** The peer's reply command, or null to call without one */
    const char* reply;
    // The request types differ, so each row wraps its call in a function with one common
    // signature.
    std::function<bool(IChargePoint20&, std::string&, std::string&)> call;
    bool result;
    const char* error;
    /** Failed-call line, or null for none */
    const char* line;
};

TEST(ChargePoint20Calls, AnsweredCallErrorNoReplyOutOfRangeAndLinkDown) {
    LogOutput output;
    // The limit is in milliseconds; it is lowered so that the rows which end in a time-out take
    // about a second each.
    Linked link([](Station& station) { station.config.set("CallRequestTimeout", "1000"); });
    auto heartbeat = [](IChargePoint20& cp, std::string& error, std::string& message) {
        HeartbeatReq request;
        HeartbeatConf response;
        const bool ok = cp.call(request, response, error, message);
        // The answer's time is the peer's current time
        EXPECT_TRUE(!ok || (response.currentTime.timestamp() > 1700000000));
        return ok;
    };
    auto status = [](IChargePoint20& cp, std::string& error, std::string& message) {
        StatusNotificationReq request;
        request.timestamp = ocpp::types::DateTime::now();
        request.connectorStatus = ocpp::types::ocpp20::ConnectorStatusEnumType::Occupied;
        request.evseId = 2;
        request.connectorId = 1;
        StatusNotificationConf response;
        return cp.call(request, response, error, message);
    };
    auto authorize = [](IChargePoint20& cp, std::string& error, std::string& message) {
        AuthorizeReq request;
        request.idToken.idToken.assign("04A2B3C4");
        request.idToken.type = ocpp::types::ocpp20::IdTokenEnumType::ISO14443;
        AuthorizeConf response;
        return cp.call(request, response, error, message);
    };
    auto boot = [](IChargePoint20& cp, std::string& error, std::string& message) {
        BootNotificationReq request;
        request.reason = ocpp::types::ocpp20::BootReasonEnumType::PowerUp;
        request.chargingStation.model.assign("M");
        request.chargingStation.vendorName.assign("V");
        BootNotificationConf response;
        return cp.call(request, response, error, message);
    };
    // Only the CALLERROR row yields an error code. An answer that never comes and one whose
    // interval is 2147483648, one more than a signed 32-bit number holds, both end as Timeout
    // without a code.
    const CallCase cases[] = {
        {"answered", nullptr, heartbeat, true, "", nullptr},
        {"CALLERROR", R"({"cmd":"reply","method":"StatusNotification","error":{"code":"NotSupported","message":"no"}})",
         status, false, "NotSupported", "[CP001] - StatusNotification => Error"},
        {"no reply", R"({"cmd":"reply","method":"Authorize","none":true})", authorize, false, "",
         "[CP001] - Authorize => Timeout"},
        {"2147483648", R"({"cmd":"reply","method":"BootNotification","raw":{"currentTime":"2024-05-01T08:00:00Z","interval":2147483648,"status":"Accepted"}})",
         boot, false, "", "[CP001] - BootNotification => Timeout"},
    };
    for (const CallCase& c : cases) {
        if (c.reply != nullptr) {
            // The rule has to be in place before the call goes out, which the wait for the
            // acknowledgement ensures.
            link.command(c.reply);
        }
        // The captured log keeps growing over the rows, so the line is counted before and after.
        const size_t lines = (c.line == nullptr) ? 0u : output.count(c.line);
        std::string error;
        std::string message;
        // Starts as the opposite of what is expected, so a call that throws before assigning fails
        // the comparison as well.
        bool result = !c.result;
        EXPECT_NO_THROW(result = c.call(*link.cp, error, message)) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(output.count(c.line), lines + 1u) << c.name;
        }
    }
    // What the peer received, as the station built it
    auto sent = link.peer.waitFor("call", method("StatusNotification"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(text((*sent)["params"], "connectorStatus"), "Occupied");
    EXPECT_EQ((*sent)["params"]["evseId"].GetInt(), 2);
    EXPECT_TRUE(link.noValidationFailure());

    // Link down: fails at once
    link.command(R"({"cmd":"refuse","on":true})");
    link.command(R"({"cmd":"close","code":1011})");
    ASSERT_TRUE(link.station.events.waitFor("connectionStateChanged 0", PATIENCE));
    std::string error;
    std::string message;
    EXPECT_FALSE(heartbeat(*link.cp, error, message));
    EXPECT_EQ(output.count("[CP001] - Heartbeat => Timeout"), 1u);
}

/** The whole log line holding needle, empty when none does */
std::string lineWith(const std::string& log, const std::string& needle) {
    const size_t at = log.find(needle);
    if (at == std::string::npos) {
        return std::string();
    }
    // Without a line break before the hit it lies on the first line, which starts at 0.
    const size_t start = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    // On a last line without a break, end is the largest size_t value. The length computed from it
    // is then longer than the rest of the text, and substr stops at the end.
    return log.substr((start == std::string::npos) ? 0u : start + 1u, end - ((start == std::string::npos) ? 0u : start + 1u));
}

// A transaction event answered after its send gave up: the answer is taken without a new send, and
// neither the time-out nor the late answer is an error.
TEST(ChargePoint20Calls, ALateTransactionEventAnswerIsTakenAndLoggedAsAWarning) {
    LogOutput output;
    Linked link([](Station& station) { station.config.set("CallRequestTimeout", "300"); });
    // The peer keeps its answer back until the release command, so the first send is sure to give
    // up.
    link.command(R"({"cmd":"reply","method":"TransactionEvent","result":{},"hold":true})");
    TransactionEventReq request;
    request.eventType = ocpp::types::ocpp20::TransactionEventEnumType::Started;
    request.timestamp = ocpp::types::DateTime::now();
    request.triggerReason = ocpp::types::ocpp20::TriggerReasonEnumType::Authorized;
    request.transactionInfo.transactionId.assign(std::string("tx-1"));
    // The same object goes into both calls; it carries the late answer and the number of sends
    // from the first to the second.
    ocpp::messages::CallAttempts attempts;
    TransactionEventConf response;
    std::string error;
    std::string message;
    EXPECT_FALSE(link.cp->call(request, response, error, message, attempts));
    // The peer must have the call before the release, or there would be no answer to let go.
    ASSERT_TRUE(link.peer.waitFor("call", method("TransactionEvent")));
    link.command(R"({"cmd":"release","method":"TransactionEvent"})");
    // The second call is made only once the late answer has been recorded; earlier it would have
    // nothing to take and might send again.
    ASSERT_TRUE(peertest::waitUntil([&] { return attempts.lateAnswer(); }));
    EXPECT_TRUE(link.cp->call(request, response, error, message, attempts));
    // Still 1, so the second call returned the stored answer without sending.
    EXPECT_EQ(attempts.sends(), 1u);

    const std::string log = output.text();
    for (const char* needle : {"[CP001] - TransactionEvent => Timeout", "answered after its call gave up"}) {
        // The tag is looked for on the very line that holds the text, since a warning elsewhere in
        // the log proves nothing about it.
        const std::string line = lineWith(log, needle);
        EXPECT_NE(line.find(OCPP_LOG_TAG_WARNING), std::string::npos) << needle << ": " << line;
    }
    EXPECT_EQ(log.find(OCPP_LOG_TAG_ERROR), std::string::npos) << log;
}

TEST(ChargePoint20Calls, StopDuringACallWithoutReplyAndAPendingReconnection) {
    // A minute, twice the limit checked below, so a stop that waited for the call to run out would
    // be noticed.
    Linked link([](Station& station) { station.config.set("CallRequestTimeout", "60000"); });
    link.command(R"({"cmd":"reply","method":"Authorize","none":true})");
    // Atomic because another thread writes it; -1 stands for a call that has not returned.
    std::atomic<int> result{-1};
    std::thread caller([&] {
        AuthorizeReq request;
        request.idToken.idToken.assign("04A2B3C4");
        request.idToken.type = ocpp::types::ocpp20::IdTokenEnumType::ISO14443;
        AuthorizeConf response;
        std::string error;
        std::string message;
        result = link.cp->call(request, response, error, message) ? 1 : 0;
    });
    // From here on the call is under way without an answer, which is the state the stop has to
    // break off.
    ASSERT_TRUE(link.peer.waitFor("call", method("Authorize")));
    EXPECT_TRUE(link.cp->reconnect());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(link.cp->stop());
    // The thread uses the charge point and the result, so it must have ended before either is read
    // or destroyed.
    caller.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30)) << "far below the call timeout";
    // Destroyed before the last counts, so that no later work of the charge point can change them.
    link.cp.reset();
    EXPECT_EQ(link.station.events.count("connectionStateChanged 0"), 0u);
    // The reconnection was accepted but the stop came first, so the peer saw only the original
    // connection.
    EXPECT_EQ(link.peer.count("auth"), 1);
}

// Secrets

TEST(ChargePoint20Logs, SecretsMaskedOnTheFrameLinesAndInTheLogTable) {
    LogOutput output;
    Linked link([](Station& station) { station.config.set("LogMaxEntriesCount", "500"); });
    link.peer.command(
        R"({"cmd":"call","method":"SetVariables","params":{"setVariableData":[{"attributeValue":"TopSecret-1",)"
        R"("component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}}]}})");
    // The error is the handler's answer, so the request went the whole way through reception,
    // logging and forwarding.
    ASSERT_TRUE(link.peer.waitFor("callError", method("SetVariables")));
    link.peer.command(
        R"({"cmd":"call","method":"SetNetworkProfile","params":{"configurationSlot":1,"connectionData":{)"
        R"("ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":"wss://csms.example/ocpp",)"
        R"("messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0","vpn":{"server":"vpn.example",)"
        R"("user":"u","password":"TopSecret-2","key":"TopSecret-3","type":"IPSec"}}}})");
    ASSERT_TRUE(link.peer.waitFor("callError", method("SetNetworkProfile")));
    EXPECT_TRUE(link.station.events.waitFor("onSetNetworkProfile"));
    // Stopped and destroyed before the table is read, so that nothing is still adding rows to it.
    EXPECT_TRUE(link.cp->stop());
    link.cp.reset();

    // The part common to the three secret values, so one search covers them all.
    EXPECT_EQ(output.text().find("TopSecret"), std::string::npos);
    // The frames must really have been logged; otherwise finding no secret would prove nothing.
    EXPECT_GE(output.count("RX : "), 2u);
    const auto logged = rows(link.station.db(), "SELECT message FROM Logs WHERE message LIKE 'RX : %';");
    size_t masked = 0;
    for (const auto& row : logged) {
        EXPECT_EQ(row.find("TopSecret"), std::string::npos) << row;
        masked += (row.find(ocpp::log::SECRET_MASK) != std::string::npos) ? 1u : 0u;
    }
    // Counted by row, not by secret: the SetNetworkProfile frame holds a password and a key but
    // adds one, as does SetVariables.
    EXPECT_EQ(masked, 2u);
    // Goes over the whole table, since a secret could also appear in a row other than the received
    // frames.
    EXPECT_EQ(rows(link.station.db(), "SELECT count(*) FROM Logs WHERE message LIKE '%TopSecret%';"),
              std::vector<std::string>{"0"});
}

}  // namespace
