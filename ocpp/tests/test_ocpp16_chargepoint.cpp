// The OCPP 1.6 charge point against the ocpp-rpc central system peer: connection settings,
// life cycle, guards of the operations and the local authorisation rules.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/chargepoint.h"
#include "chargepoint/ocpp16/ichargepoint.h"
#include "node_peer.h"
#include "scratch_dir.h"
#include "stdout_capture.h"
#include "support/ocpp16_config_doubles.h"
#include "support/ocpp16_events_handler_double.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "x509_test_pki.h"

namespace fs = std::filesystem;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::IChargePoint;
using peertest::NodePeer;
using peertest::text;

namespace {

// Upper limit for the waits on the events handler. It is passed to waits for an event that must
// come, so a passing run does not depend on its exact value.
constexpr auto PATIENCE = std::chrono::seconds(20);
/** Nothing listens there: every connection attempt fails at once */
const char* const DEAD_URL = "ws://127.0.0.1:1/ocpp";

// Each byte gives two lower-case digits, high half first: '-' is 0x2D and becomes "2d". The loop
// variable is unsigned because a plain char may be negative above 0x7F, and the shifted value
// would then index outside the digit table.
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

/** Output of a statement run by the sqlite3 tool on the database, without the final newline */
std::string sql(const fs::path& db, const std::string& statement) {
    // The statement stands between double quotes on the command line and the path between single
    // quotes. A statement may therefore use single quotes for its SQL texts, but no double quote,
    // dollar sign or backquote. The time-out makes sqlite3 wait up to 10 seconds for a lock, as
    // many callers query the database while a charge point has it open.
    x509test::CommandResult result = x509test::run("sqlite3 -batch -noheader -cmd '.timeout 10000' '" + db.string() + "' \"" + statement + "\"");
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value. After a failure the tool's output is still returned, and the caller's
    // comparison then usually fails as well.
    EXPECT_EQ(result.status, 0) << statement << "\n" << result.output;
    while (!result.output.empty() && (result.output.back() == '\n')) {
        result.output.pop_back();
    }
    return result.output;
}

// Yields an empty text both for a missing key and for an empty value, so a comparison with ""
// cannot tell the two apart. The key goes into the statement as it is and must not hold a quote.
std::string internalKey(const fs::path& db, const std::string& key) {
    return sql(db, "SELECT value FROM InternalConfig WHERE key='" + key + "';");
}

/** Standard output (the stack's log lines) captured, and written out again at the end so that
 *  failure messages stay visible */
class LogOutput {
public:
    LogOutput() : m_capture(new StdoutCapture()) {}
    ~LogOutput() {
        // The order matters: the text is copied while the capture still exists, then the capture
        // is ended, and the copy is written last so that it reaches the real standard output.
        // fwrite with an explicit size keeps zero bytes and percent signs intact.
        const std::string all = m_capture->text();
        m_capture.reset();
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fflush(stdout);
    }
    std::string text() const { return m_capture->text(); }
    size_t count(const std::string& needle) const { return m_capture->count(needle); }

private:
    // Held by pointer so that the destructor can end the capture in the middle of its body. A
    // direct member would live until after the body, and the text written there would be captured
    // again.
    std::unique_ptr<StdoutCapture> m_capture;
};

/** Keys, requests and certificates shared by the tests of one process */
x509test::Pki& pki() {
    // Built at the first call and kept until the process ends. The pointer is not deleted, so no
    // destructor runs at exit while another static object might still need the files.
    static x509test::Pki* s_pki = [] {
        auto* p = new x509test::Pki();
        // "ca" signs the server and the client certificate below. "other_ca" signs neither: a
        // station that trusts only this one has no valid chain to the central system.
        p->root("ca", "/CN=Test CA");
        p->root("other_ca", "/CN=Other CA");
        p->issue("server", "/CN=127.0.0.1", "ca", "server_ext", "", "", "",
                 "[ server_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
        // The common name equals the station's default identifier and is the value the profile 3
        // connection case expects the central system to read from the certificate.
        p->issue("client", "/CN=CP001", "ca", "client_ext", "", "", "",
                 "[ client_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = clientAuth\n");
        // This certificate is its own issuer, so neither of the two test roots vouches for it. The
        // key is written without a pass phrase (-nodes) so that the central system can load it
        // unattended.
        x509test::mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                          p->path("self.key").string() + " -out " + p->path("self.pem").string() +
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 30");
        return p;
    }();
    return *s_pki;
}

std::string pkiFile(const std::string& name) { return pki().path(name).string(); }

/** Settings, configuration keys and events handler of one charge point, over a scratch folder */
struct Station {
    // Defaults for a station that cannot connect and uses security profile 0. Tests overwrite
    // single keys afterwards, before they call create() or start().
    Station() {
        stack.set("DatabasePath", db().string());
        stack.set("JsonSchemasPath", std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/");
        stack.set("ChargePointIdentifier", "CP001");
        stack.set("ConnectionUrl", DEAD_URL);
        stack.set("InternalCertificateManagementEnabled", "false");
        ocpp.set("SecurityProfile", "0");
    }
    /** The database's folder does not exist before the first charge point */
    fs::path db() const { return dir / "ocpp" / "ocpp16.db"; }
    std::unique_ptr<IChargePoint> create() { return IChargePoint::create(stack, ocpp, events); }
    // The peer must already be started, since its port is read here. The identifier is not part of
    // this URL: the charge point appends it, as UrlTest checks.
    void connectTo(const NodePeer& peer, const std::string& scheme = "ws") {
        stack.set("ConnectionUrl", scheme + "://127.0.0.1:" + std::to_string(peer.port()) + "/ocpp");
    }

    // Declared first because members are destroyed in reverse order, so the folder goes after the
    // settings and the handler. The constructor also needs it, through db(), for its first
    // setting. Tests declare their charge point after the station, so it is gone before all of
    // these.
    testdir::ScratchDir dir;
    ocpp16test::StackConfig stack;
    ocpp16test::OcppConfig ocpp;
    ocpp16test::EventsHandler events;
};

// Connection set-up

enum class Tls { None, RightCa, WrongCa, SelfSignedAllowed, ClientCertificate };

// When connects is false the test reads neither password nor client_certificate, so those cases
// leave them null. A null password demands a JSON null from the central system, which differs from
// an empty text.
struct ConnectionCase {
    const char* name;
    unsigned int profile;
    const char* authorization_key;
    Tls tls;
    /** The central system asks for a client certificate signed by its CA */
    bool server_wants_client_certificate;
    bool connects;
    /** Password bytes (hex) the central system sees; null: no basic authentication */
    const char* password;
    /** Subject of the client certificate the central system sees; null: none */
    const char* client_certificate;
    /** A log line that must appear, or null */
    const char* log_line;
};

class ConnectionTest : public ::testing::TestWithParam<ConnectionCase> {};

// Runs one handshake per case. The central system gets its TLS files through the environment, the
// station gets matching or mismatching settings, and the outcome is read from both sides: what the
// peer saw in "auth" and "connected", and what the events handler was told.
TEST_P(ConnectionTest, CentralSystemSeesTheCredentialsOfTheProfile) {
    const ConnectionCase& param = GetParam();
    std::vector<std::string> env;
    if (param.tls != Tls::None) {
        // Only the self-signed case changes the server's certificate. With WrongCa the server
        // keeps the good one, and the mismatch lies in the authority the station trusts.
        const std::string server = (param.tls == Tls::SelfSignedAllowed) ? "self" : "server";
        env.push_back("CS16_TLS_CERT=" + pkiFile(server + ".pem"));
        env.push_back("CS16_TLS_KEY=" + pkiFile(server + ".key"));
    }
    if (param.server_wants_client_certificate) {
        env.push_back("CS16_TLS_CLIENT_CA=" + pkiFile("ca.pem"));
    }
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js", {}, env));

    Station station;
    station.connectTo(cs, (param.tls == Tls::None) ? "ws" : "wss");
    station.ocpp.set("SecurityProfile", std::to_string(param.profile));
    station.ocpp.set("AuthorizationKey", param.authorization_key);
    switch (param.tls) {
        case Tls::RightCa:
        case Tls::ClientCertificate:
            station.stack.set("TlsServerCertificateCa", pkiFile("ca.pem"));
            break;
        case Tls::WrongCa:
            station.stack.set("TlsServerCertificateCa", pkiFile("other_ca.pem"));
            break;
        case Tls::SelfSignedAllowed:
            // The unrelated authority is set on purpose: it does not vouch for the self-signed
            // certificate, so the connection can succeed only through the flag on the next line.
            // Profile 0 connects this way, while profile 2 ignores the flag and fails.
            station.stack.set("TlsServerCertificateCa", pkiFile("other_ca.pem"));
            station.stack.set("TlsAllowSelfSignedCertificates", "true");
            break;
        case Tls::None:
            break;
    }
    // Client certificate files configured in every TLS case: only profiles 0 and 3 send them
    if (param.tls != Tls::None) {
        station.stack.set("TlsClientCertificate", pkiFile("client.pem"));
        station.stack.set("TlsClientCertificatePrivateKey", pkiFile("client.key"));
    }

    // Capturing starts before create() so that lines logged while the settings are read count too.
    // Being declared before cp, the capture also outlives it.
    LogOutput output;
    auto cp = station.create();
    // start() returns true even in the cases whose connection is refused: it reports that the
    // attempt was launched, and the outcome comes later as an event.
    EXPECT_TRUE(cp->start());
    if (param.connects) {
        auto auth = cs.waitFor("auth");
        ASSERT_TRUE(auth);
        EXPECT_EQ(text(*auth, "identity"), "CP001");
        if (param.password == nullptr) {
            EXPECT_TRUE((*auth)["password"].IsNull());
        } else {
            EXPECT_EQ(text(*auth, "password"), param.password);
        }
        if (param.client_certificate == nullptr) {
            // The central system may leave the member out or send null. Both mean that no client
            // certificate arrived.
            EXPECT_TRUE(!(*auth).HasMember("clientCert") || (*auth)["clientCert"].IsNull());
        } else {
            EXPECT_EQ(text(*auth, "clientCert"), param.client_certificate);
        }
        auto connected = cs.waitFor("connected");
        ASSERT_TRUE(connected);
        EXPECT_EQ(text(*connected, "protocol"), "ocpp1.6");
        EXPECT_TRUE(station.events.waitFor("connectionStateChanged 1", PATIENCE));
    } else {
        EXPECT_TRUE(station.events.waitFor("connectionFailed", PATIENCE));
        EXPECT_EQ(cs.count("connected"), 0);
    }
    // stop() stands on the left so that it runs in every case. With the operands swapped, the
    // short circuit would skip it whenever the connection was expected to fail. Its result counts
    // only for the cases that connect.
    EXPECT_TRUE(cp->stop() || !param.connects);
    if (param.log_line != nullptr) {
        EXPECT_NE(output.text().find(param.log_line), std::string::npos) << param.log_line;
    }
    // The key itself is never logged
    if (std::string(param.authorization_key).size() > 2) {
        EXPECT_EQ(output.text().find(param.authorization_key), std::string::npos);
    }
}

// Several cases differ in one setting only. The self-signed pair has the same TLS files and flag,
// and profile 0 connects where profile 2 does not. The two ClientCertificate cases face a server
// that demands a certificate: profile 3 sends it and no password, profile 2 sends none and is
// refused. The key 610062 has a zero byte in the middle, which shows that the password is not cut
// there.
INSTANTIATE_TEST_SUITE_P(
    ProfileKeyTls, ConnectionTest,
    ::testing::Values(
        ConnectionCase{"Profile0KeySet", 0, "3132333435", Tls::None, false, true, "3132333435", nullptr, nullptr},
        ConnectionCase{"Profile1KeyWithZeroByte", 1, "610062", Tls::None, false, true, "610062", nullptr, nullptr},
        ConnectionCase{"Profile1EmptyKey", 1, "", Tls::None, false, true, nullptr, nullptr, nullptr},
        ConnectionCase{"Profile1KeyNotHexadecimal", 1, "61zz", Tls::None, false, true, "", nullptr,
                       "AuthorizationKey is not a hexadecimal text"},
        ConnectionCase{"Profile2RightCa", 2, "3132", Tls::RightCa, false, true, "3132", nullptr, nullptr},
        ConnectionCase{"Profile2WrongCa", 2, "3132", Tls::WrongCa, false, false, nullptr, nullptr, nullptr},
        ConnectionCase{"Profile2SelfSignedFlagIgnored", 2, "", Tls::SelfSignedAllowed, false, false, nullptr, nullptr,
                       "are ignored with security profile 2"},
        ConnectionCase{"Profile0SelfSignedFlagKept", 0, "", Tls::SelfSignedAllowed, false, true, nullptr, nullptr,
                       nullptr},
        ConnectionCase{"Profile3ClientCertificateWithoutBasicAuth", 3, "3132", Tls::ClientCertificate, true, true,
                       nullptr, "CP001", nullptr},
        ConnectionCase{"Profile2SendsNoClientCertificate", 2, "3132", Tls::ClientCertificate, true, false, nullptr,
                       nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

// path follows the port directly and so carries its own leading slash, or is empty. request_path
// is what the central system must receive, with the identifier percent-encoded.
struct UrlCase {
    const char* name;
    const char* path;
    const char* identifier;
    const char* request_path;
};

class UrlTest : public ::testing::TestWithParam<UrlCase> {};

// Checks the same URL in three places: the request the peer received, the LastConnectionUrl row
// and the connectionUrlChanged event. The identity is compared in plain form, as the peer reports
// it decoded, while the URL keeps the encoding.
TEST_P(UrlTest, IdentifierIsAppendedEncoded) {
    const UrlCase& param = GetParam();
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.stack.set("ConnectionUrl", "ws://127.0.0.1:" + std::to_string(cs.port()) + param.path);
    station.stack.set("ChargePointIdentifier", param.identifier);
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    auto auth = cs.waitFor("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(text(*auth, "url"), param.request_path);
    EXPECT_EQ(text(*auth, "identity"), param.identifier);
    const std::string url = "ws://127.0.0.1:" + std::to_string(cs.port()) + param.request_path;
    EXPECT_EQ(internalKey(station.db(), "LastConnectionUrl"), url);
    // Exactly one event: the database is new, so the first URL counts as a change, and it must not
    // be reported again with each connection attempt.
    EXPECT_EQ(station.events.count("connectionUrlChanged " + url), 1u);
}

// In the last case the identifier becomes one path segment. The space turns into %20, the slash
// into %2F so that it does not open a further path level, and the two UTF-8 bytes C3 A9 into
// %C3%A9, one escape per byte.
INSTANTIATE_TEST_SUITE_P(Forms, UrlTest,
                         ::testing::Values(UrlCase{"WithoutTrailingSlash", "/ocpp", "CP001", "/ocpp/CP001"},
                                           UrlCase{"WithTrailingSlash", "/ocpp/", "CP001", "/ocpp/CP001"},
                                           UrlCase{"NoPath", "", "CP001", "/CP001"},
                                           UrlCase{"IdentifierWithSpaceSlashAndUtf8", "/ocpp", "CP 01/\xC3\xA9",
                                                   "/ocpp/CP%2001%2F%C3%A9"}),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// What a failed connection reports after the registration of an earlier run

struct LastRegistrationCase {
    const char* name;
    const char* stored;
    // The status carried by the connectionFailed event. It can differ from the next field: a
    // stored Pending is reported as Pending, yet getRegistrationStatus() then answers Rejected.
    // Accepted is the one value in the cases that stays in force without a connection.
    RegistrationStatus reported;
    RegistrationStatus status_after_failure;
};

class LastRegistrationTest : public ::testing::TestWithParam<LastRegistrationCase> {};

// A charge point created and dropped gives a database with its rows, which are then edited to look
// like an earlier run. The charge point under test is created afterwards and works from the edited
// values.
TEST_P(LastRegistrationTest, FailedConnectionReportsTheStoredStatus) {
    const LastRegistrationCase& param = GetParam();
    Station station;
    // A first run stores the URL; the stored status is then set as a previous run would have left it
    station.create().reset();
    // This must equal the URL built at start, identifier included. Any difference would count as a
    // new URL and reset the stored status, as the NewUrlResetsTheRegistrationStatus test shows.
    // The charge point created before is needed too, since an UPDATE on a missing row changes
    // nothing and gives no error.
    sql(station.db(), "UPDATE InternalConfig SET value='" + std::string(DEAD_URL) + "/CP001' WHERE key='LastConnectionUrl';");
    sql(station.db(), "UPDATE InternalConfig SET value='" + std::string(param.stored) +
                          "' WHERE key='LastRegistrationStatus';");

    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(station.events.waitFor("connectionFailed", PATIENCE));
    // rfind with position 0 finds the text only at the start, so it acts as a prefix test. A
    // connectionUrlChanged event would have come first in the list.
    EXPECT_EQ(station.events.calls().front().rfind("connectionFailed ", 0), 0u) << "the URL did not change";
    // More than one attempt may have failed by now, so the total is not fixed. Equal counts mean
    // that every failure so far carried the expected status.
    EXPECT_EQ(station.events.count("connectionFailed " + RegistrationStatusHelper.toString(param.reported)),
              station.events.count("connectionFailed"));
    EXPECT_EQ(cp->getRegistrationStatus(), param.status_after_failure);
    // A failed connection leaves the stored status alone, even in the Pending case, where the
    // charge point itself already answers Rejected.
    EXPECT_EQ(internalKey(station.db(), "LastRegistrationStatus"), param.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, LastRegistrationTest,
    ::testing::Values(
        LastRegistrationCase{"Accepted", "Accepted", RegistrationStatus::Accepted, RegistrationStatus::Accepted},
        LastRegistrationCase{"Pending", "Pending", RegistrationStatus::Pending, RegistrationStatus::Rejected},
        LastRegistrationCase{"Rejected", "Rejected", RegistrationStatus::Rejected, RegistrationStatus::Rejected}),
    [](const ::testing::TestParamInfo<LastRegistrationCase>& info) { return info.param.name; });

// The counterpart of LastRegistrationTest: an Accepted status belongs to the URL it was obtained
// from. Changing only the identifier changes the URL from .../CP001 to .../CP002, so the
// registration must be dropped although the server address stays the same.
TEST(ChargePointConnectionTest, NewUrlResetsTheRegistrationStatus) {
    Station station;
    station.create().reset();
    sql(station.db(), "UPDATE InternalConfig SET value='Accepted' WHERE key='LastRegistrationStatus';");
    sql(station.db(), "UPDATE InternalConfig SET value='ws://127.0.0.1:1/ocpp/CP001' WHERE key='LastConnectionUrl';");
    station.stack.set("ChargePointIdentifier", "CP002");
    LogOutput output;
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(station.events.waitFor("connectionFailed", PATIENCE));
    // The change of URL is reported ahead of the first failure, and the status has been reset by
    // then: each failure counted below carries Rejected, not the stored Accepted.
    EXPECT_EQ(station.events.calls().front(), "connectionUrlChanged ws://127.0.0.1:1/ocpp/CP002");
    EXPECT_EQ(station.events.count("connectionFailed Rejected"), station.events.count("connectionFailed"));
    EXPECT_EQ(internalKey(station.db(), "LastRegistrationStatus"), "Rejected");
    EXPECT_EQ(internalKey(station.db(), "LastConnectionUrl"), "ws://127.0.0.1:1/ocpp/CP002");
    EXPECT_EQ(output.count("Connection URL has changed, reset registration status"), 1u);
}

// Life cycle

TEST(ChargePointLifeCycleTest, StartStopTwiceRestartAndPrivateDatabase) {
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.connectTo(cs);
    {
        auto cp = station.create();
        // Folder made owner-only, file private
        struct stat st {};
        // Creating the charge point is enough to create the folder and the file, so the modes are
        // read without a start. The mask 0777 keeps the permission bits and drops the file type
        // that st_mode also holds. 0700 and 0600 leave nothing to group and others.
        ASSERT_EQ(::stat(station.db().parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(station.db().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Plays a database left by an older stack. The block above has destroyed its charge point, so
    // the next create() opens the file afresh and must bring the version up to 2.0.0 before any
    // start.
    sql(station.db(), "UPDATE InternalConfig SET value='1.9.0' WHERE key='StackVersion';");
    LogOutput output;
    auto cp = station.create();
    EXPECT_EQ(internalKey(station.db(), "StackVersion"), "2.0.0");

    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));
    // The second start is refused and logged, but the running stack goes on: the stop that follows
    // still succeeds.
    EXPECT_FALSE(cp->start());
    EXPECT_EQ(output.count("Stack already started"), 1u);
    EXPECT_TRUE(cp->stop());
    ASSERT_TRUE(cs.waitFor("closed"));
    EXPECT_FALSE(cp->stop());
    EXPECT_FALSE(cp->reconnect());
    // Two calls were refused, stop() and reconnect(), but only stop() writes this line, hence a
    // count of 1.
    EXPECT_EQ(output.count("Stack already stopped"), 1u);
    EXPECT_EQ(output.count("Stack stopped"), 1u);
    // The stop's disconnection is not reported as a loss
    EXPECT_EQ(station.events.count("connectionStateChanged 0"), 0u);

    // A start after a stop works on the reopened database
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));
    EXPECT_NE(internalKey(station.db(), "LastSessionStartDate"), "");
    EXPECT_TRUE(cp->stop());
    cp.reset();
    EXPECT_EQ(output.count("Stack already stopped"), 1u) << "destroying a stopped charge point";
}

// A start that fails while loading the validators must leave the stack stopped, so both
// reconnect() and stop() are refused afterwards. A failed launch of the connection behaves
// differently, see UnlaunchableUrlStillCountsAsStarted.
TEST(ChargePointLifeCycleTest, MissingSchemaFileLeavesTheStackStopped) {
    Station station;
    const fs::path schemas = station.dir / "schemas";
    // Works on a copy in the scratch folder, because a schema file is removed next and the source
    // tree has to stay whole for the other tests. The copy creates the target folder.
    fs::copy(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16", schemas);
    fs::remove(schemas / "HeartbeatResponse.json");
    station.stack.set("JsonSchemasPath", schemas.string() + "/");
    LogOutput output;
    auto cp = station.create();
    EXPECT_FALSE(cp->start());
    EXPECT_EQ(output.count("Unable to load all the messages validators"), 1u);
    EXPECT_FALSE(cp->reconnect());
    EXPECT_FALSE(cp->stop());
    EXPECT_EQ(output.count("Stack already stopped"), 1u);
}

// Here start() returns false because the connection cannot be launched, yet the stack is running.
// A second start is refused as already started, reconnect() is accepted, and both resets are
// refused as on any started stack. The return value of start() alone therefore does not tell
// whether a stop is needed.
TEST(ChargePointLifeCycleTest, UnlaunchableUrlStillCountsAsStarted) {
    Station station;
    station.stack.set("ConnectionUrl", "");
    LogOutput output;
    auto cp = station.create();
    EXPECT_FALSE(cp->start());
    // The identifier is appended to the empty URL, which leaves just "/CP001". The row is written
    // even though the launch fails.
    EXPECT_EQ(internalKey(station.db(), "LastConnectionUrl"), "/CP001");
    EXPECT_FALSE(cp->start());
    EXPECT_EQ(output.count("Stack already started"), 1u);
    EXPECT_TRUE(cp->reconnect());
    EXPECT_FALSE(cp->resetData());
    EXPECT_FALSE(cp->resetConnectorData());
    cp->stop();
}

TEST(ChargePointLifeCycleTest, DataResetsOnlyWhileStopped) {
    Station station;
    station.create().reset();
    // Both rows are planted between two charge points. The second one reads the connector state
    // when it is created, which is why the status is already Faulted before the start; 8 is the
    // stored number of that status.
    sql(station.db(), "UPDATE InternalConfig SET value='77' WHERE key='TotalUpTime';");
    sql(station.db(), "UPDATE Connectors SET status=8 WHERE id=1;");
    auto cp = station.create();
    EXPECT_EQ(cp->getConnectorStatus(1), ChargePointStatus::Faulted);

    ASSERT_TRUE(cp->start());
    EXPECT_FALSE(cp->resetData());
    EXPECT_FALSE(cp->resetConnectorData());
    EXPECT_EQ(cp->getConnectorStatus(1), ChargePointStatus::Faulted);
    cp->stop();
    const std::string total = internalKey(station.db(), "TotalUpTime");
    // The run's own uptime is added to the 77 already stored, so the total can stay equal or grow.
    // A smaller value would mean that the refused resets had done something or that the total was
    // overwritten.
    EXPECT_GE(std::stoul(total), 77u);

    EXPECT_TRUE(cp->resetConnectorData());
    EXPECT_EQ(cp->getConnectorStatus(1), ChargePointStatus::Available);
    // A table unknown to the stack. resetData() must remove it too, which shows that the reset
    // does more than empty the tables the stack uses.
    sql(station.db(), "CREATE TABLE Leftover (x INT);");
    EXPECT_TRUE(cp->resetData());
    EXPECT_EQ(internalKey(station.db(), "TotalUpTime"), "0");
    EXPECT_EQ(internalKey(station.db(), "StackVersion"), "2.0.0");
    EXPECT_EQ(internalKey(station.db(), "LastRegistrationStatus"), "Rejected");
    EXPECT_EQ(sql(station.db(), "SELECT count(*) FROM sqlite_master WHERE name='Leftover';"), "0");
    // Three rows stand for the ids 0, 1 and 2. Connector 0 is the charge point as a whole in OCPP,
    // and GuardTest shows that id 3 is already invalid with the default settings.
    EXPECT_EQ(sql(station.db(), "SELECT count(*) FROM Connectors;"), "3");
}

TEST(ChargePointLifeCycleTest, CallWhileNotStartedIsAnsweredWithAnInternalError) {
    Station station;
    auto timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    auto worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    // The concrete class is built here with its own pools, so that a call can be handed straight
    // to rpcCallReceived() without a connection or a peer. The stack is never started, and the
    // refusal arrives as a false return with the error code filled in.
    ocpp::chargepoint::ChargePoint cp(station.stack, station.ocpp, station.events, timer_pool, worker_pool);
    rapidjson::Document payload;
    payload.Parse("{}");
    rapidjson::Document response;
    std::string error_code;
    std::string error_message;
    EXPECT_FALSE(cp.rpcCallReceived("Heartbeat", payload, response, error_code, error_message));
    EXPECT_EQ(error_code, "InternalError");
}

// Each waitFor("connected") takes one connection event, so the test walks from one connection to
// the next and compares the totals at the end.
TEST(ChargePointLifeCycleTest, TwoReconnectsWithinASecondGiveOneConnection) {
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.connectTo(cs);
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));

    // Both calls answer true although they end in one reconnection: the second finds one already
    // waiting and adds nothing.
    EXPECT_TRUE(cp->reconnect());
    EXPECT_TRUE(cp->reconnect());
    ASSERT_TRUE(cs.waitFor("connected"));
    // A later reconnection is one more connection: a second one from the pair would be seen by then
    EXPECT_TRUE(cp->reconnect());
    ASSERT_TRUE(cs.waitFor("connected"));
    // One connection from the start, one for the pair and one for the last call give 3. Had the
    // pair produced two, the count would be higher.
    EXPECT_EQ(cs.count("auth"), 3);
    EXPECT_EQ(cs.count("connected"), 3);
    cp->stop();
}

TEST(ChargePointLifeCycleTest, StopWhileAReconnectionWaitsEndsItUnrun) {
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.connectTo(cs);
    // The pools belong to the test and are shared with the charge point, so they go on after its
    // destruction. A reconnection job left in them could then run against a destroyed object,
    // which is what this test looks for.
    auto timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    auto worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    {
        auto cp = IChargePoint::create(station.stack, station.ocpp, station.events, timer_pool, worker_pool);
        ASSERT_TRUE(cp->start());
        ASSERT_TRUE(cs.waitFor("connected"));
        EXPECT_TRUE(cp->reconnect());
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(cp->stop());
        // stop() must wake the waiting reconnection and not sit out a long delay. The limit is
        // generous, to allow for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    }
    // The pools outlive the charge point; the cancelled job must not touch it
    auto idle = worker_pool->run<void>([]() {});
    idle.wait();
    idle = worker_pool->run<void>([]() {});
    idle.wait();
    EXPECT_EQ(cs.count("connected"), 1);
}

// Operations by registration state

const char* const BOOT_TIME = "2026-01-01T00:00:00.000Z";

// Sets the peer's answer to BootNotification, so it must be called before start(): the request
// goes out soon after the connection. The status is pasted into the JSON unescaped. In OCPP the
// interval also spaces the retries after a refusal, and 300 seconds keep a second BootNotification
// out of the test.
void replyBoot(NodePeer& cs, const std::string& status) {
    cs.command(std::string("{\"cmd\":\"reply\",\"method\":\"BootNotification\",\"result\":{\"status\":\"") + status +
               "\",\"interval\":300,\"currentTime\":\"" + BOOT_TIME + "\"}}");
}

struct GuardCase {
    const char* name;
    /** Answer to BootNotification; null: the stack is not started */
    const char* boot;
    AuthorizationStatus authorize;
    bool data_transfer;
    bool status_notification;
    /** startTransaction's answer and id: queued whatever the registration, -1 until answered */
    AuthorizationStatus start;
    // Stays 0, the value the test puts in beforehand, when the stack is not started. A queued
    // transaction gets -1 as a placeholder until the central system gives the real id.
    int start_id;
    /** The id the connector takes from the answer, 0: none comes */
    int answered_id;
    /** Refusal lines expected */
    size_t not_accepted_lines;
    // With the stack not started, authorize, dataTransfer, statusNotification, startTransaction
    // and getSetpoint are each refused once, which makes 5. On a started stack the other counter
    // applies: Rejected blocks authorize and dataTransfer (2), Pending blocks authorize alone (1),
    // Accepted blocks nothing.
    size_t not_started_lines;
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, OperationsFollowTheRegistrationStatus) {
    const GuardCase& param = GetParam();
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    // The answers are prepared before the start so that no request can reach the peer without one.
    cs.command(R"({"cmd":"reply","method":"DataTransfer","result":{"status":"Accepted","data":"pong"}})");
    cs.command(R"({"cmd":"reply","method":"StartTransaction","result":{"transactionId":7,"idTagInfo":{"status":"Accepted"}}})");
    Station station;
    station.connectTo(cs);
    auto cp = station.create();
    if (param.boot != nullptr) {
        replyBoot(cs, param.boot);
        ASSERT_TRUE(cp->start());
        // The event shows that the answer to BootNotification has been processed. Calling the
        // operations earlier would test them with the status from before the registration.
        ASSERT_TRUE(station.events.waitFor(std::string("bootNotification ") + param.boot, PATIENCE));
        EXPECT_EQ(RegistrationStatusHelper.toString(cp->getRegistrationStatus()), param.boot);
    } else {
        EXPECT_EQ(cp->getRegistrationStatus(), RegistrationStatus::Rejected);
    }

    // Capturing begins after the registration, so the line counts below cover the operations alone
    // and not what the start logged.
    LogOutput output;
    std::string parent;
    EXPECT_EQ(cp->authorize(1, "TAG", parent), param.authorize);
    DataTransferStatus status = DataTransferStatus::Rejected;
    std::string data;
    EXPECT_EQ(cp->dataTransfer("vendor", "ping", "hello", status, data), param.data_transfer);
    if (param.data_transfer) {
        EXPECT_EQ(status, DataTransferStatus::Accepted);
        EXPECT_EQ(data, "pong");
    }
    EXPECT_EQ(cp->statusNotification(1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "", "", ""),
              param.status_notification);
    int transaction_id = 0;
    // Returns without the central system's answer: the request is queued, and the call reports
    // Accepted with the placeholder id even when the registration is Rejected.
    EXPECT_EQ(cp->startTransaction(1, "TAG", transaction_id), param.start);
    EXPECT_EQ(transaction_id, param.start_id);
    // Needs only a started stack
    ocpp::types::Optional<SmartChargingSetpoint> charge_point_setpoint;
    ocpp::types::Optional<SmartChargingSetpoint> connector_setpoint;
    EXPECT_EQ(cp->getSetpoint(1, charge_point_setpoint, connector_setpoint, ChargingRateUnitType::A),
              param.boot != nullptr);
    EXPECT_EQ(output.count("Charge Point has not been accepted by Central System"), param.not_accepted_lines);
    EXPECT_EQ(output.count("Stack is not started"), param.not_started_lines);
    // Work whatever the state
    EXPECT_EQ(cp->getConnectorStatus(3), ChargePointStatus::Unavailable);
    EXPECT_EQ(output.count("Invalid connector id : 3"), 1u);
    int active_id = 0;
    if (param.answered_id == 0) {
        EXPECT_FALSE(cp->getActiveTransaction(1, active_id, parent));
    } else {
        // The answer with id 7 arrives on another thread, so its effect is polled for. Until then
        // getActiveTransaction() returns false, since an id of -1 does not count as active.
        EXPECT_TRUE(peertest::waitUntil([&] { return cp->getActiveTransaction(1, active_id, parent); }));
        EXPECT_EQ(active_id, param.answered_id);
    }
}

// Until the registration is Accepted the queue holds the StartTransaction: no answer within the call time-out
INSTANTIATE_TEST_SUITE_P(
    States, GuardTest,
    ::testing::Values(GuardCase{"NotStarted", nullptr, AuthorizationStatus::Invalid, false, false,
                                AuthorizationStatus::Invalid, 0, 0, 0, 5},
                      GuardCase{"Rejected", "Rejected", AuthorizationStatus::Invalid, false, true,
                                AuthorizationStatus::Accepted, -1, 0, 2, 0},
                      GuardCase{"Pending", "Pending", AuthorizationStatus::Invalid, true, true,
                                AuthorizationStatus::Accepted, -1, 0, 1, 0},
                      GuardCase{"Accepted", "Accepted", AuthorizationStatus::Accepted, true, true,
                                AuthorizationStatus::Accepted, -1, 7, 0, 0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// Local rules of authorize on a busy or reserved connector

struct AuthorizeCase {
    // A null parent means that the test does not look at the returned parent tag. An empty one is
    // checked and must really be written.
    unsigned int connector;
    const char* tag;
    AuthorizationStatus status;
    const char* parent;
    /** The central system is asked */
    bool asked;
};

TEST(ChargePointAuthorizeTest, BusyAndReservedConnectorsDecideLocally) {
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    // The peer picks its answer by idTag. Tags missing from "results", such as FREE and LAST, get
    // the last "result": Accepted without a parent.
    cs.command(R"({"cmd":"reply","method":"Authorize","key":"idTag","results":{)"
               R"("MEMBER":{"idTagInfo":{"status":"Accepted","parentIdTag":"GRP"}},)"
               R"("OTHER":{"idTagInfo":{"status":"Accepted","parentIdTag":"XYZ"}},)"
               R"("BLOCKEDMEMBER":{"idTagInfo":{"status":"Blocked","parentIdTag":"GRP"}}},)"
               R"("result":{"idTagInfo":{"status":"Accepted"}}})");
    Station station;
    station.connectTo(cs);
    station.ocpp.set("NumberOfConnectors", "3");
    // Keeps local knowledge of tags out of the decision, so that a request missing at the peer can
    // be put down to the connector rules.
    station.ocpp.set("LocalPreAuthorize", "false");
    station.create().reset();
    // One hour ahead, in seconds since the epoch, so the reservation on connector 3 cannot expire
    // during the test.
    const std::string expiry = std::to_string(std::time(nullptr) + 3600);
    sql(station.db(), "UPDATE Connectors SET status=2, transaction_id=5, transaction_id_tag='TAG1', "
                      "transaction_parent_id_tag='GRP' WHERE id=1;");
    // An id of -1 is a transaction whose start has not been answered yet. The connector counts as
    // busy, but no parent tag is stored for it.
    sql(station.db(), "UPDATE Connectors SET status=1, transaction_id=-1, transaction_id_tag='TAG2' WHERE id=2;");
    sql(station.db(), "UPDATE Connectors SET status=6, reservation_id=7, reservation_id_tag='RES', "
                      "reservation_expiry_date=" + expiry + " WHERE id=3;");
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(station.events.waitFor("bootNotification Accepted", PATIENCE));

    // Connector 1 is busy with TAG1 of group GRP. TAG1 passes at once, MEMBER passes after a
    // request because its parent is GRP, OTHER has parent XYZ, and BLOCKEDMEMBER has the right
    // parent but a Blocked status. Connector 2 has no parent to compare, so a foreign tag is
    // refused without a request. With three connectors, id 4 does not exist.
    const AuthorizeCase cases[] = {
        {1, "TAG1", AuthorizationStatus::Accepted, "GRP", false},
        {1, "MEMBER", AuthorizationStatus::Accepted, "GRP", true},
        {1, "OTHER", AuthorizationStatus::Invalid, nullptr, true},
        {1, "BLOCKEDMEMBER", AuthorizationStatus::Invalid, nullptr, true},
        {2, "TAG2", AuthorizationStatus::Accepted, "", false},
        {2, "MEMBER2", AuthorizationStatus::Invalid, nullptr, false},
        {3, "RES", AuthorizationStatus::Accepted, nullptr, false},
        {4, "ANY", AuthorizationStatus::Invalid, nullptr, false},
        {0, "FREE", AuthorizationStatus::Accepted, "", true},
    };
    std::vector<std::string> asked;
    for (const AuthorizeCase& c : cases) {
        // A marker that no answer contains. If authorize() left the variable alone where an empty
        // parent is expected, the comparison would fail on it.
        std::string parent = "unchanged";
        EXPECT_EQ(cp->authorize(c.connector, c.tag, parent), c.status) << c.connector << " " << c.tag;
        if (c.parent != nullptr) {
            EXPECT_EQ(parent, c.parent) << c.connector << " " << c.tag;
        }
        if (c.asked) {
            asked.push_back(c.tag);
        }
    }
    // A last request marks the end of the ones asked before
    std::string parent;
    EXPECT_EQ(cp->authorize(0, "LAST", parent), AuthorizationStatus::Accepted);
    auto isAuthorize = [](const std::string& tag) {
        return [tag](const rapidjson::Document& doc) {
            return (text(doc, "method") == "Authorize") && (text(doc["params"], "idTag") == tag);
        };
    };
    // The filter takes the LAST request and leaves the earlier ones waiting in the peer's event
    // list. Requests arrive in the order they were sent, so once LAST is there all the earlier
    // ones are too, and the loop below can drain them with no waiting time. LAST is already taken
    // and does not appear in seen.
    ASSERT_TRUE(cs.waitFor("call", isAuthorize("LAST")));
    std::vector<std::string> seen;
    while (auto call = cs.waitFor("call", [](const rapidjson::Document& doc) { return text(doc, "method") == "Authorize"; },
                                  std::chrono::milliseconds(0))) {
        seen.push_back(text((*call)["params"], "idTag"));
    }
    // Compares order as well as content: MEMBER, OTHER, BLOCKEDMEMBER and FREE are expected. An
    // extra entry would be a request for a tag that should have been decided locally.
    EXPECT_EQ(seen, asked);

    int transaction_id = 0;
    std::string tag;
    EXPECT_TRUE(cp->getActiveTransaction(1, transaction_id, tag));
    EXPECT_EQ(transaction_id, 5);
    EXPECT_EQ(tag, "TAG1");
    EXPECT_FALSE(cp->getActiveTransaction(2, transaction_id, tag)) << "an id waiting for its answer";
    EXPECT_FALSE(cp->getActiveTransaction(4, transaction_id, tag));
}

// A new AuthorizationKey from the central system

struct KeyChangeCase {
    const char* name;
    unsigned int profile;
    /** The change reconnects with the new password */
    bool reconnects;
};

class KeyChangeTest : public ::testing::TestWithParam<KeyChangeCase> {};

// Profile 2 sends the key as its password, so a new key calls for a new connection. Profile 3
// identifies itself with the client certificate and has no use for the key when connecting. Both
// are brought to a second handshake, where the credentials are compared, and the log is then
// searched for the two keys.
TEST_P(KeyChangeTest, NewKeyReconnectsUnlessProfile3AndIsNeverLogged) {
    const KeyChangeCase& param = GetParam();
    const std::string first = hexOf("first-secret-01");
    const std::string second = hexOf("second-secret-2");
    std::vector<std::string> env = {"CS16_TLS_CERT=" + pkiFile("server.pem"), "CS16_TLS_KEY=" + pkiFile("server.key")};
    // The client certificate is demanded for profile 3 alone. Profile 2 does not send one,
    // although the files are configured, and would be refused.
    if (param.profile == 3) {
        env.push_back("CS16_TLS_CLIENT_CA=" + pkiFile("ca.pem"));
    }
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js", {}, env));
    Station station;
    station.connectTo(cs, "wss");
    station.ocpp.set("SecurityProfile", std::to_string(param.profile));
    station.ocpp.set("AuthorizationKey", first);
    station.stack.set("TlsServerCertificateCa", pkiFile("ca.pem"));
    station.stack.set("TlsClientCertificate", pkiFile("client.pem"));
    station.stack.set("TlsClientCertificatePrivateKey", pkiFile("client.key"));
    LogOutput output;
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));

    // Asking for the key gives its present value a chance to turn up in a logged answer, which the
    // search at the end would find. Taking this result here also makes the next "callResult" the
    // one of ChangeConfiguration.
    cs.command(R"({"cmd":"call","method":"GetConfiguration","params":{"key":["AuthorizationKey"]}})");
    ASSERT_TRUE(cs.waitFor("callResult"));
    cs.command(R"({"cmd":"call","method":"ChangeConfiguration","params":{"key":"AuthorizationKey","value":")" +
               second + R"("}})");
    auto changed = cs.waitFor("callResult");
    ASSERT_TRUE(changed);
    EXPECT_EQ(text((*changed)["result"], "status"), "Accepted");
    // The listener runs before the answer leaves
    EXPECT_EQ(output.count("AuthorizationKey modified, reconnect with new credentials"), param.reconnects ? 1u : 0u);
    // Profile 3 did not reconnect by itself, so the test asks for it. From here on both profiles
    // have a second connection to wait for.
    if (!param.reconnects) {
        EXPECT_TRUE(cp->reconnect());
    }
    ASSERT_TRUE(cs.waitFor("connected"));
    EXPECT_EQ(cs.count("auth"), 2);
    // Only "connected" events were taken so far, so the "auth" of the first connection is still
    // waiting. It is read and dropped, and the second wait gives the credentials of the new
    // connection.
    auto auth = cs.waitFor("auth");
    ASSERT_TRUE(auth);
    auth = cs.waitFor("auth");
    ASSERT_TRUE(auth);
    if (param.profile == 3) {
        EXPECT_TRUE((*auth)["password"].IsNull());
    } else {
        EXPECT_EQ(text(*auth, "password"), second);
    }
    // The charge point is stopped and destroyed before the search, so that it can add no further
    // line or row once the log has been read.
    cp->stop();
    cp.reset();

    // Neither key in a log line or a row of the log table
    for (const std::string& key : {first, second}) {
        EXPECT_EQ(output.text().find(key), std::string::npos);
        EXPECT_EQ(sql(station.db(), "SELECT count(*) FROM Logs WHERE message LIKE '%" + key + "%';"), "0");
    }
    // Guards the zero counts above: they would also hold if the log table were empty or the
    // messages were not logged at all.
    EXPECT_NE(sql(station.db(), "SELECT count(*) FROM Logs WHERE message LIKE '%ChangeConfiguration%';"), "0");
}

INSTANTIATE_TEST_SUITE_P(Profiles, KeyChangeTest,
                         ::testing::Values(KeyChangeCase{"Profile2", 2, true}, KeyChangeCase{"Profile3", 3, false}),
                         [](const ::testing::TestParamInfo<KeyChangeCase>& info) { return info.param.name; });

// CALLERRORs seen by a strict central system: the id of the call they answer whenever it can be
// read, the OCPP-J code of the fault and a short text that repeats no string value

struct FrameErrorCase {
    const char* name;
    std::string frame;
    /** Id expected in the answer */
    const char* id;
    const char* code;
    /** Part of the description, empty for any */
    const char* description;
};

// Sends each frame exactly as written, past the peer's own building of calls, and compares the
// answer with the expected id, code and text. All frames use one connection, so a faulty frame
// must not cost the charge point its link.
TEST(ChargePointFrameErrorTest, CallErrorsNameTheCallAndWhatIsWrong) {
    // One character more than the 500 the schema allows, and made of a single repeated letter so
    // that any longer piece of it in an answer is easy to find.
    const std::string secret(501, 'S');
    const std::vector<FrameErrorCase> cases = {
        {"payload not an object", R"([2,"e2e-7","Heartbeat","text"])", "e2e-7", "FormationViolation",
         "Payload is not an object"},
        {"call cut short", R"([2,"short-1","Reset"])", "short-1", "ProtocolError", "CALL must have 4 elements"},
        {"not JSON", "Reset please", "", "ProtocolError", "Frame is not valid JSON"},
        {"missing member", R"([2,"r1","Reset",{}])", "r1", "OccurenceConstraintViolation",
         "members required by the schema: 'type'."},
        {"wrong type", R"([2,"r2","Reset",{"type":1}])", "r2", "TypeConstraintViolation",
         "type 'integer' that is not in the following list: 'string' at '/type'."},
        {"value outside the enumeration", R"([2,"r3","Reset",{"type":"Warm"}])", "r3", "PropertyConstraintViolation",
         "not one of its allowed enumerated values at '/type'."},
        {"unknown member", R"([2,"r4","Reset",{"type":"Soft","when":"now"}])", "r4", "FormationViolation",
         "additional member 'when'"},
        {"secret too long", R"([2,"c1","ChangeConfiguration",{"key":"AuthorizationKey","value":")" + secret + R"("}])",
         "c1", "PropertyConstraintViolation", "String of length '501' is longer than the 'maxLength' value '500'"},
        {"nested member missing",
         R"([2,"p1","SetChargingProfile",{"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,)"
         R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Relative","chargingSchedule":{)"
         R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":6}]}}}])",
         "p1", "OccurenceConstraintViolation", "'chargingRateUnit' at '/csChargingProfiles/chargingSchedule'."},
        {"unknown action", R"([2,"u1","MakeCoffee",{}])", "u1", "NotImplemented", ""},
    };
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.connectTo(cs);
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));
    // A complete call and answer first: it shows that the charge point already handles calls, so a
    // missing answer further down is due to the frame itself.
    cs.command(R"({"cmd":"call","method":"GetConfiguration","params":{"key":["HeartbeatInterval"]}})");
    ASSERT_TRUE(cs.waitFor("callResult"));

    for (const FrameErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        rapidjson::Document command(rapidjson::kObjectType);
        command.AddMember("cmd", "sendRaw", command.GetAllocator());
        // The frame contains quotes and may not be JSON at all, so it is added as a string value
        // and the writer escapes it. Pasting it into the command text would break the command.
        command.AddMember("data", rapidjson::Value(c.frame.c_str(), command.GetAllocator()), command.GetAllocator());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        command.Accept(writer);
        cs.command(buffer.GetString());
        // CALLERROR has message type 4. The text follows the spacing the charge point writes, with
        // a blank after the comma, and the closing quote keeps one id from matching a longer one.
        // For the frame that is not JSON the id is empty, since none could be read.
        const std::string head = std::string("[4, \"") + c.id + "\"";
        auto answer = cs.waitFor("unmatched",
                                 [&](const rapidjson::Document& d) { return text(d, "frame").rfind(head, 0) == 0; });
        ASSERT_TRUE(answer);
        rapidjson::Document reply;
        reply.Parse(text(*answer, "frame").c_str());
        // A CALLERROR has five elements: type, id, code, description and details. The types are
        // checked first because GetString() on another type would fail an assertion inside
        // rapidjson.
        ASSERT_TRUE(reply.IsArray() && (reply.Size() == 5u) && reply[2].IsString() && reply[3].IsString());
        EXPECT_STREQ(reply[2].GetString(), c.code);
        const std::string description = reply[3].GetString();
        EXPECT_NE(description.find(c.description), std::string::npos) << description;
        // RapidJSON's message templates mark their gaps with a percent sign, as in '%actual'. One
        // left in the description means that a placeholder was not filled in.
        EXPECT_EQ(description.find('%'), std::string::npos) << description;
        EXPECT_EQ(description.find("SSSS"), std::string::npos) << description;
    }
    // Several of the faulty frames are Reset calls. None of them may get as far as the events
    // handler.
    EXPECT_EQ(station.events.count("resetRequested"), 0u);
    cp->stop();
}

// Numbers from the central system beyond what their field holds: refused, never stored wrapped,
// cut or infinite. Each case is one call of a strict central system and the charge point's answer.

struct NumberCase {
    const char* action;
    const char* field;
    // Kept as JSON text so that a number such as 4294967297 reaches the frame as written and is
    // not cut by a C++ type on the way.
    const char* value;
    /** CALLERROR code expected, or null for a CALLRESULT */
    const char* code;
    /** Part of the CALLERROR text, or the status of the CALLRESULT */
    const char* expected;
};

/** A charging profile for connector 1 whose member field holds value (ids, schedule numbers alike) */
std::string profileWith(const std::string& field, const std::string& value) {
    // Holds valid values for the required numbers. The assignment after it either replaces one of
    // them or adds an optional field, so exactly one number differs from the valid profile.
    std::map<std::string, std::string> numbers = {{"connectorId", "1"}, {"chargingProfileId", "7"},
                                                  {"stackLevel", "0"},  {"startPeriod", "0"},
                                                  {"limit", "16"}};
    numbers[field] = value;
    // Gives nothing for a field that is not in the map, so optional members appear only when they
    // are under test. For "duration" and "-60" the schedule gets ,"duration":-60 after its unit,
    // while minChargingRate and numberPhases stay out.
    auto optional = [&](const char* name) {
        const auto it = numbers.find(name);
        return (it == numbers.end()) ? std::string() : ",\"" + std::string(name) + "\":" + it->second;
    };
    return R"({"connectorId":)" + numbers["connectorId"] + R"(,"csChargingProfiles":{"chargingProfileId":)" +
           numbers["chargingProfileId"] + optional("transactionId") + R"(,"stackLevel":)" + numbers["stackLevel"] +
           R"(,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Relative","chargingSchedule":{)"
           R"("chargingRateUnit":"A")" + optional("duration") + optional("minChargingRate") +
           R"(,"chargingSchedulePeriod":[{"startPeriod":)" + numbers["startPeriod"] + R"(,"limit":)" +
           numbers["limit"] + optional("numberPhases") + "}]}}}";
}

/** Params of the action with field set to value, the other members valid */
std::string paramsWith(const NumberCase& c) {
    const std::string action = c.action;
    const std::string field = c.field;
    const std::string value = c.value;
    if (action == "SetChargingProfile") {
        return profileWith(field, value);
    }
    const std::map<std::string, std::string> bases = {
        {"GetCompositeSchedule", R"({"connectorId":1,"duration":60})"},
        {"ClearChargingProfile", R"({})"},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"2030-01-01T00:00:00Z","idTag":"TAG","reservationId":1})"},
        {"CancelReservation", R"({"reservationId":1})"},
        {"RemoteStartTransaction", R"({"idTag":"TAG"})"},
        {"RemoteStopTransaction", R"({"transactionId":1})"},
        {"UnlockConnector", R"({"connectorId":1})"},
        {"ChangeAvailability", R"({"connectorId":1,"type":"Operative"})"},
        {"TriggerMessage", R"({"requestedMessage":"Heartbeat"})"},
        {"GetDiagnostics", R"({"location":"ftp://127.0.0.1:1/"})"},
        {"UpdateFirmware", R"({"location":"ftp://127.0.0.1:1/fw","retrieveDate":"2030-01-01T00:00:00Z"})"},
        {"SendLocalList", R"({"listVersion":1,"updateType":"Full"})"},
    };
    rapidjson::Document params;
    // An action missing from the table makes at() throw, so a new case for another action needs a
    // base here first.
    params.Parse(bases.at(action).c_str());
    rapidjson::Document number;
    number.Parse(value.c_str());
    // AddMember() does not look for an existing name and would leave the member twice, so the old
    // one is removed first. Removing a member that is not there does nothing, which covers
    // optional fields. The value is copied with the allocator of params because it comes from
    // another document.
    params.RemoveMember(c.field);
    params.AddMember(rapidjson::Value(c.field, params.GetAllocator()), rapidjson::Value(number, params.GetAllocator()),
                     params.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    params.Accept(writer);
    return buffer.GetString();
}

TEST(ChargePointNumberRangeTest, NumbersBeyondTheirFieldAreRefused) {
    const char* const type = "TypeConstraintViolation";
    // The values sit just past the limits. 4294967297 is 2^32 + 1 and would wrap to connector 1,
    // and 4294967299 would wrap to a valid 3 phases. 2147483648 and -2147483649 lie one step
    // outside a signed 32-bit field, and 1e39 is beyond a float's largest value of about 3.4e38.
    // Cases without a code fit their type but are refused for their meaning, so the answer is a
    // normal result with Rejected.
    const std::vector<NumberCase> cases = {
        {"SetChargingProfile", "limit", "1e300", type, "limit parameter is out of range"},
        {"SetChargingProfile", "limit", "-1e39", type, "limit parameter is out of range"},
        {"SetChargingProfile", "limit", "-6", nullptr, "Rejected"},
        {"SetChargingProfile", "minChargingRate", "1e300", type, "minChargingRate parameter is out of range"},
        {"SetChargingProfile", "minChargingRate", "-1", nullptr, "Rejected"},
        {"SetChargingProfile", "numberPhases", "4", type, "numberPhases parameter must be in interval [1;3]"},
        {"SetChargingProfile", "numberPhases", "0", type, "numberPhases parameter must be in interval [1;3]"},
        {"SetChargingProfile", "numberPhases", "4294967299", type, "numberPhases parameter is out of range"},
        {"SetChargingProfile", "startPeriod", "2147483648", type, "startPeriod parameter is out of range"},
        {"SetChargingProfile", "startPeriod", "-1", nullptr, "Rejected"},
        {"SetChargingProfile", "duration", "2147483648", type, "duration parameter is out of range"},
        {"SetChargingProfile", "duration", "-60", nullptr, "Rejected"},
        {"SetChargingProfile", "chargingProfileId", "2147483648", type, "chargingProfileId parameter is out of range"},
        {"SetChargingProfile", "chargingProfileId", "-2147483649", type, "chargingProfileId parameter is out of range"},
        {"SetChargingProfile", "transactionId", "4294967297", type, "transactionId parameter is out of range"},
        {"SetChargingProfile", "stackLevel", "4294967296", type, "stackLevel parameter is out of range"},
        {"SetChargingProfile", "stackLevel", "-1", type, "stackLevel parameter is not an unsigned integer"},
        {"SetChargingProfile", "stackLevel", "11", nullptr, "Rejected"},
        {"SetChargingProfile", "connectorId", "4294967297", type, "connectorId parameter is out of range"},
        {"SetChargingProfile", "connectorId", "-1", type, "connectorId parameter is not an unsigned integer"},
        {"SetChargingProfile", "connectorId", "3", nullptr, "Rejected"},
        {"GetCompositeSchedule", "duration", "-1", type, "duration parameter is not an unsigned integer"},
        {"GetCompositeSchedule", "duration", "4294967296", type, "duration parameter is out of range"},
        {"GetCompositeSchedule", "connectorId", "4294967296", type, "connectorId parameter is out of range"},
        {"ClearChargingProfile", "id", "2147483648", type, "id parameter is out of range"},
        {"ClearChargingProfile", "stackLevel", "-1", type, "stackLevel parameter is not an unsigned integer"},
        {"ClearChargingProfile", "connectorId", "4294967296", type, "connectorId parameter is out of range"},
        {"ReserveNow", "reservationId", "2147483648", type, "reservationId parameter is out of range"},
        {"ReserveNow", "connectorId", "-1", type, "connectorId parameter is not an unsigned integer"},
        {"CancelReservation", "reservationId", "-2147483649", type, "reservationId parameter is out of range"},
        {"RemoteStartTransaction", "connectorId", "4294967296", type, "connectorId parameter is out of range"},
        {"RemoteStopTransaction", "transactionId", "2147483648", type, "transactionId parameter is out of range"},
        {"UnlockConnector", "connectorId", "-1", type, "connectorId parameter is not an unsigned integer"},
        {"UnlockConnector", "connectorId", "4294967296", type, "connectorId parameter is out of range"},
        {"ChangeAvailability", "connectorId", "-1", type, "connectorId parameter is not an unsigned integer"},
        {"TriggerMessage", "connectorId", "4294967296", type, "connectorId parameter is out of range"},
        {"GetDiagnostics", "retries", "-1", type, "retries parameter is not an unsigned integer"},
        {"GetDiagnostics", "retryInterval", "4294967296", type, "retryInterval parameter is out of range"},
        {"UpdateFirmware", "retries", "4294967296", type, "retries parameter is out of range"},
        {"UpdateFirmware", "retryInterval", "-1", type, "retryInterval parameter is not an unsigned integer"},
        {"SendLocalList", "listVersion", "2147483648", type, "listVersion parameter is out of range"},
    };
    NodePeer cs;
    ASSERT_TRUE(cs.start("cs16.js"));
    Station station;
    station.connectTo(cs);
    auto cp = station.create();
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(cs.waitFor("connected"));

    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.field + " " + c.value);
        // Taken before the call so that the check further down can tell that exactly one answer
        // was added, of either kind.
        const int before = cs.count("callResult") + cs.count("callError");
        cs.command(std::string(R"({"cmd":"call","method":")") + c.action + R"(","params":)" + paramsWith(c) + "}");
        auto ofAction = [&](const rapidjson::Document& d) { return text(d, "method") == c.action; };
        auto answer = cs.waitFor(c.code ? "callError" : "callResult", ofAction, std::chrono::seconds(10));
        if (!answer) {
            // Looks, without waiting, for an answer of the other kind to make the failure message
            // useful. It also takes that event out of the list, where it could be mistaken for the
            // answer to a later case of the same action. The loop then goes on with the next case.
            auto other = cs.waitFor(c.code ? "callResult" : "callError", ofAction, std::chrono::milliseconds(0));
            ADD_FAILURE() << "other answer: " << (!other ? std::string("none") : other->HasMember("result") ? text((*other)["result"], "status") : text(*other, "message"));
            continue;
        }
        EXPECT_EQ(cs.count("callResult") + cs.count("callError"), before + 1);
        if (c.code != nullptr) {
            EXPECT_EQ(text(*answer, "code"), c.code);
            EXPECT_NE(text(*answer, "message").find(c.expected), std::string::npos) << text(*answer, "message");
        } else {
            EXPECT_EQ(text((*answer)["result"], "status"), c.expected);
        }
    }
    cp->stop();
}

// Black-box runs through the driver program

/** The driver over the station's settings; commands answered by "result" events */
class Driver {
public:
    // Passes the settings on as lines such as stack.ConnectionUrl=... in a file within the
    // station's folder. Only the keys named in the two lists reach the driver, so a test that
    // changes another setting has to add it here.
    explicit Driver(const Station& station) {
        const fs::path settings = station.dir / "settings.txt";
        std::string text;
        for (const char* key : {"DatabasePath", "JsonSchemasPath", "ChargePointIdentifier", "ConnectionUrl",
                                "InternalCertificateManagementEnabled"}) {
            text += std::string("stack.") + key + "=" + station.stack.get(key) + "\n";
        }
        for (const char* key : {"SecurityProfile", "AuthorizationKey"}) {
            text += std::string("ocpp.") + key + "=" + station.ocpp.get(key) + "\n";
        }
        testdir::writeFile(settings, text);
        m_started = m_process.startProgram(KESL_TEST_BINARY_DIR "/ocpp_cp16_driver", {settings.string()});
    }
    ~Driver() {
        // Sent only to a program that did start. run() waits for the result, so the driver has
        // handled the command before its process object is destroyed.
        if (m_started) {
            run("quit");
        }
    }
    bool started() const { return m_started; }

    /** Runs one command; the result event, null when none came */
    NodePeer::Event run(const std::string& command) {
        m_process.command(command);
        // The first word of the command is the name the driver repeats in its result, which keeps
        // the answer to one command from being taken for another's.
        const std::string name = command.substr(0, command.find(' '));
        return m_process.waitFor("result", [&name](const rapidjson::Document& doc) { return text(doc, "cmd") == name; });
    }
    bool ok(const std::string& command) {
        auto result = run(command);
        // A missing result counts as a failure: the left side is then false and the event is not
        // read.
        return result && (*result)["ok"].GetBool();
    }

private:
    NodePeer m_process;
    bool m_started = false;
};

/** Polls the database (the uptime is saved by a worker job) */
bool waitForKey(const fs::path& db, const std::string& key, const std::function<bool(const std::string&)>& check) {
    // The limit leaves room for more than two of the 15-second save periods. A steady clock is
    // used so that a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check(internalKey(db, key))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// std::stoul throws on an empty text, so a missing key ends the test with an exception instead of
// passing as 0.
unsigned long keyNumber(const fs::path& db, const std::string& key) { return std::stoul(internalKey(db, key)); }

TEST(ChargePointUptimeTest, CountersSavedEveryFifteenSecondsAndTotalsSurviveRestarts) {
    Station station;  // nothing listens at its URL: every second also counts as disconnected
    // Sums up the uptime of all runs so far and is what the total must equal after each stop. With
    // a first run of 16 seconds and a second of 1, it holds 17 when the third begins.
    unsigned long session = 0;
    {
        Driver driver(station);
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(driver.ok("start"));
        // The first periodic save is the only writer before the stop
        ASSERT_TRUE(waitForKey(station.db(), "LastSessionUpTime", [](const std::string& v) { return v != "0"; }));
        // The save comes after 15 seconds. The two seconds above that cover the polling step and
        // the time the worker job takes.
        const unsigned long saved = keyNumber(station.db(), "LastSessionUpTime");
        EXPECT_GE(saved, 15u);
        EXPECT_LE(saved, 17u);
        ASSERT_TRUE(driver.ok("stop"));
        // Stopping saves the counters once more, so the value read now can be higher than the
        // periodic one.
        session = keyNumber(station.db(), "LastSessionUpTime");
        EXPECT_GE(session, saved);
        // The station never had a connection, so its disconnected time equals its uptime. The
        // database is new as well, so the totals equal the first session.
        EXPECT_EQ(keyNumber(station.db(), "LastSessionDisconnectedTime"), session);
        EXPECT_EQ(keyNumber(station.db(), "TotalUpTime"), session);
        EXPECT_EQ(keyNumber(station.db(), "TotalDisconnectedTime"), session);

        // Restarted in the same process: the session counters start again, the totals go on
        ASSERT_TRUE(driver.ok("start"));
        ASSERT_TRUE(driver.ok("stop"));
        const unsigned long second = keyNumber(station.db(), "LastSessionUpTime");
        // The first run lasted at least 15 seconds. A value below 5 can therefore only come from a
        // counter that began again at zero.
        EXPECT_LT(second, 5u);
        EXPECT_EQ(keyNumber(station.db(), "TotalUpTime"), session + second);
        session += second;
    }
    // And in a new process
    Driver driver(station);
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(driver.ok("start"));
    ASSERT_TRUE(driver.ok("stop"));
    const unsigned long third = keyNumber(station.db(), "LastSessionUpTime");
    EXPECT_LT(third, 5u);
    // The first two runs plus this one. Had the total been kept in memory alone, it would hold no
    // more than the third run.
    EXPECT_EQ(keyNumber(station.db(), "TotalUpTime"), session + third);
    EXPECT_EQ(keyNumber(station.db(), "TotalDisconnectedTime"), session + third);
}

}  // namespace
