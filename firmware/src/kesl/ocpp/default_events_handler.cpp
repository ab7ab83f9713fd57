/*
 * Answers the events of the OCPP 1.6 stack: many are printed and given a fixed reply, while
 * transfers, log exports and certificates do real work. curl and zip run through m_runner, and
 * exports and certificates live in the private folder m_folder. Certificates are PEM files whose
 * name prefix ("fw_", "cs_", "cp_", "iso_") tells their use. A station certificate needs
 * generateCsr() first, which leaves the pending key it is checked against. Files for the central
 * system connection are written first, then entered in the settings, then put to use by a
 * reconnect.
 */
#include "kesl/ocpp/default_events_handler.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "tools/log/secret_mask.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"
#include "zyl/command.h"
#include "zyl/string_conv.h"

namespace kesl {

namespace fs = std::filesystem;
using namespace ::ocpp::types::ocpp16;
using ::ocpp::x509::Certificate;
using ::ocpp::x509::Sha2;

namespace {

// curl gives up by itself after 600 s. The runner's limit is 11 * 60 * 1000 = 660000 ms, one
// minute later, so curl normally ends first and reports its own status.
constexpr unsigned kTransferLimitMs = 11 * 60 * 1000;
constexpr const char* kTransferMaxTime = "600";
constexpr unsigned kZipLimitMs = 60 * 1000;
// The prefixes name new exports and also select the earlier ones to remove. They differ, so a
// diagnostics export does not delete a security log folder.
constexpr const char* kDiagnosticsPrefix = "diagnostics-";
constexpr const char* kSecurityLogPrefix = "security-log-";

std::string digestHex(Sha2::Type type, const void* data, size_t size) {
    Sha2 sha(type);
    sha.compute(data, size);
    return sha.resultString();
}

// Serves as the file name of a stored certificate, so installing the same PEM text again
// overwrites its file instead of adding another.
std::string pemDigest(const Certificate& certificate) {
    return digestHex(Sha2::Type::SHA256, certificate.pem().data(), certificate.pem().size());
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The length test has to come first: for a shorter text the subtraction would wrap around and
    // compare() would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// The location shown in console lines: a password in it is masked.
std::string shown(const std::string& location) {
    std::string text = location;
    ::ocpp::log::maskSecrets(text);
    return text;
}

// Meant for console lines only; arguments with blanks are not quoted, so the result does not show
// where one ends.
std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

// A quoted value of curl's configuration syntax.
std::string curlQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A transfer location taken apart. `url` is what curl gets: without a password, and for
// "ftps://" written "ftp://" (TLS is then required on the connection).
struct Location {
    std::string url;
    // Handed to curl with a leading "=", which makes it the single protocol allowed, for the first
    // request and for redirects alike.
    std::string protocol;      // for --proto and --proto-redir
    bool tlsRequired = false;  // explicit TLS on an FTP connection
    std::string credentials;   // "user:password" when the location carries a password
};

bool safeCharacters(const std::string& location) {
    // Read as unsigned so that bytes from 0x80 up pass; as signed characters they would be
    // negative and fall under the first test. An empty location is refused at the end.
    for (unsigned char c : location) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
    }
    return !location.empty();
}

// Fills `out` and returns true, or puts the reason into `why` and returns false. `protocols` is
// the comma-separated list of allowed names, so a known scheme can still be refused by the
// settings.
bool parseLocation(const std::string& location, const std::string& protocols, Location& out, std::string& why) {
    if (!safeCharacters(location)) {
        why = "the location holds blanks, quotes, backslashes or control characters";
        return false;
    }
    struct Scheme {
        const char* prefix;
        const char* listed;  // name in the supported protocols
        const char* protocol;
        bool tls;
    };
    static const Scheme kSchemes[] = {{"ftp://", "FTP", "ftp", false},
                                      {"ftps://", "FTPS", "ftp", true},
                                      {"http://", "HTTP", "http", false},
                                      {"https://", "HTTPS", "https", false}};
    const Scheme* scheme = nullptr;
    for (const Scheme& s : kSchemes) {
        if (location.rfind(s.prefix, 0) == 0) scheme = &s;
    }
    if (scheme == nullptr) {
        why = "unsupported protocol";
        return false;
    }
    bool listed = false;
    size_t start = 0;
    // Compares whole entries, so "FTP" is not found inside "FTPS". For "FTP,HTTPS", 9 characters
    // long, the passes cover 0 to 3 and 4 to 9, then start becomes 10 and the loop ends. Blanks
    // are not trimmed: in "FTP, HTTPS" the second entry does not match.
    while (start <= protocols.size()) {
        const size_t end = std::min(protocols.find(',', start), protocols.size());
        listed = listed || protocols.compare(start, end - start, scheme->listed) == 0;
        start = end + 1;
    }
    if (!listed) {
        why = std::string("protocol ") + scheme->listed + " is not allowed";
        return false;
    }
    std::string rest = location.substr(std::string(scheme->prefix).size());
    // The host part ends at the first of these characters, so an '@' further on in a path or query
    // is not taken for the end of the user information.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    // The last '@' before that end counts, which allows an unencoded one in the password. When the
    // rest starts with the path, authorityEnd is 0 and subtracting 1 would wrap and search the
    // whole text, hence the separate case.
    const size_t at = rest.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at < authorityEnd) {
        const std::string userInfo = rest.substr(0, at);
        // Split at the first colon, so a password may contain more of them. For "u:a%40b@h/in"
        // authorityEnd is 9 and at is 7: the credentials become "u:a@b" and "h/in" stays for the
        // URL. A user name without a colon remains in the URL.
        const size_t colon = userInfo.find(':');
        if (colon != std::string::npos) {
            out.credentials = zyl::string::percentDecoded(userInfo.substr(0, colon)) + ":" +
                              zyl::string::percentDecoded(userInfo.substr(colon + 1));
            rest.erase(0, at + 1);
        }
    }
    out.url = std::string(scheme->tls ? "ftp://" : scheme->prefix) + rest;
    out.protocol = scheme->protocol;
    out.tlsRequired = scheme->tls;
    return true;
}

bool regularFileSize(const fs::path& path, unsigned long long& size) {
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link is reported as not being a regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<unsigned long long>(info.st_size);
    return true;
}

// The stack's log table as text lines, secrets masked again on the way out.
bool exportLogs(const std::string& databasePath, const ::ocpp::types::Optional<::ocpp::types::DateTime>& start,
                const ::ocpp::types::Optional<::ocpp::types::DateTime>& stop, std::string& text) {
    text.clear();
    sqlite3* db = nullptr;
    // Read-only, because the database belongs to the stack; this export must not create or change
    // it.
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails, and it has to be closed all the
        // same.
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT timestamp, level, file, message FROM Logs WHERE timestamp >= ?1 AND timestamp <= ?2 ORDER BY id;";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
    if (ok) {
        // An unset bound becomes the smallest or largest 64-bit value, so one statement serves all
        // four combinations. Bounds that are set are inclusive.
        sqlite3_bind_int64(stmt, 1, start.isSet() ? static_cast<sqlite3_int64>(start.value().timestamp()) : INT64_MIN);
        sqlite3_bind_int64(stmt, 2, stop.isSet() ? static_cast<sqlite3_int64>(stop.value().timestamp()) : INT64_MAX);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            auto column = [stmt](int i) {
                // SQLite returns a null pointer for a NULL column, and a std::string cannot be
                // built from that; it becomes empty text.
                const unsigned char* value = sqlite3_column_text(stmt, i);
                return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            std::string message = column(3);
            ::ocpp::log::maskSecrets(message);
            text += ::ocpp::types::DateTime(static_cast<std::time_t>(sqlite3_column_int64(stmt, 0))).str() + " [" +
                    column(1) + "] " + column(2) + " - " + message + "\n";
        }
        // The loop also ends on an error. Only SQLITE_DONE says that the rows were read to the
        // end; otherwise `text` may hold a part of them and the result is false.
        ok = rc == SQLITE_DONE;
    }
    // Has to precede the close, which refuses while a statement is open. After a failed prepare
    // the pointer is null and the call does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

// One counter shared by the connectors; atomic, so that calls from different threads get different
// values.
std::atomic<unsigned int> g_meterValue{0};

}  // namespace

// The program runner and the console are stored as functions, so starting a program and printing a
// line each pass through one member.
DefaultChargePointEventsHandler::DefaultChargePointEventsHandler(ChargePointDemoConfig& config,
                                                                 const fs::path& workingDirectory)
    : m_config(config),
      m_workingDirectory(workingDirectory),
      m_folder(workingDirectory / PRIVATE_FOLDER),
      m_runner(&zyl::system::runProgram),
      m_console([](const std::string& line) { std::cout << line << std::endl; }) {}

DefaultChargePointEventsHandler::~DefaultChargePointEventsHandler() = default;

void DefaultChargePointEventsHandler::console(const std::string& line) const { m_console(line); }

void DefaultChargePointEventsHandler::connectionUrlChanged(const std::string& url) {
    console("Connection url changed to : " + shown(url));
}

void DefaultChargePointEventsHandler::connectionFailed(RegistrationStatus status) {
    console("Connection failed, previous registration status : " + RegistrationStatusHelper.toString(status));
}

void DefaultChargePointEventsHandler::connectionStateChanged(bool connected) {
    console(std::string("Connection state changed : ") + (connected ? "1" : "0"));
}

void DefaultChargePointEventsHandler::bootNotification(RegistrationStatus status, const DateTime& time) {
    console("Bootnotification : " + RegistrationStatusHelper.toString(status) + " - " + time.str());
}

void DefaultChargePointEventsHandler::datetimeReceived(const DateTime& time) {
    console("Date time received : " + time.str());
}

AvailabilityStatus DefaultChargePointEventsHandler::changeAvailabilityRequested(unsigned int connector,
                                                                                AvailabilityType availability) {
    console("Change availability requested : " + std::to_string(connector) + " - " +
            AvailabilityTypeHelper.toString(availability));
    return AvailabilityStatus::Accepted;
}

unsigned int DefaultChargePointEventsHandler::getTxStartStopMeterValue(unsigned int connector) {
    console("Get start/stop meter value for connector " + std::to_string(connector));
    // fetch_add() returns the value before the addition, so 100 is added once more: the first call
    // gives 100 and the second 200, whichever connector asks.
    return g_meterValue.fetch_add(100) + 100;
}

void DefaultChargePointEventsHandler::reservationStarted(unsigned int connector) {
    console("Reservation started on connector " + std::to_string(connector));
}

void DefaultChargePointEventsHandler::reservationEnded(unsigned int connector, bool canceled) {
    console("End of reservation on connector " + std::to_string(connector) + " (" +
            (canceled ? "canceled" : "expired") + ")");
}

DataTransferStatus DefaultChargePointEventsHandler::dataTransferRequested(const std::string& vendorId,
                                                                         const std::string& messageId,
                                                                         const std::string& data,
                                                                         std::string& responseData) {
    console("Data transfer received : " + vendorId + " - " + messageId + " - " + data);
    // The tests run from vendor to message to data, so an unknown message is reported only for the
    // known vendor. `responseData` is written only when the answer is Accepted.
    if (vendorId != "vendor_test") return DataTransferStatus::UnknownVendorId;
    if (messageId != "message_test") return DataTransferStatus::UnknownMessageId;
    if (data.empty()) return DataTransferStatus::Rejected;
    responseData = "Hop!";
    return DataTransferStatus::Accepted;
}

// Prints the request and supplies no value: `value` stays as it was passed in and the result is
// false.
bool DefaultChargePointEventsHandler::getMeterValue(unsigned int connector,
                                                    const std::pair<Measurand, Optional<Phase>>& measurand,
                                                    MeterValue& value) {
    (void)value;
    console("getMeterValue : " + std::to_string(connector) + " - " + MeasurandHelper.toString(measurand.first));
    return false;
}

bool DefaultChargePointEventsHandler::remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) {
    console("Remote start transaction : " + std::to_string(connector) + " - " + idTag);
    // Connector 0 and numbers above the configured count are refused. With two connectors, 1 and 2
    // pass, and 0 and 3 do not.
    return connector >= 1 && connector <= m_config.ocppConfig().numberOfConnectors();
}

bool DefaultChargePointEventsHandler::remoteStopTransactionRequested(unsigned int connector) {
    console("Remote stop transaction : " + std::to_string(connector));
    return true;
}

void DefaultChargePointEventsHandler::transactionDeAuthorized(unsigned int connector) {
    console("Transaction deauthorized on connector : " + std::to_string(connector));
}

// No local limit is supplied: `schedule` is left untouched and the result is false.
bool DefaultChargePointEventsHandler::getLocalLimitationsSchedule(unsigned int connector, unsigned int duration,
                                                                  ChargingSchedule& schedule) {
    (void)schedule;
    console("Local limitations schedule requested : " + std::to_string(connector) + " - " + std::to_string(duration));
    return false;
}

bool DefaultChargePointEventsHandler::resetRequested(ResetType type) {
    console("Reset requested : " + ResetTypeHelper.toString(type));
    return true;
}

UnlockStatus DefaultChargePointEventsHandler::unlockConnectorRequested(unsigned int connector) {
    console("Unlock connector " + std::to_string(connector) + " requested");
    return UnlockStatus::NotSupported;
}

std::string DefaultChargePointEventsHandler::getDiagnostics(const Optional<DateTime>& start,
                                                            const Optional<DateTime>& stop) {
    console("Get diagnostics");
    return buildDiagnostics(start, stop);
}

// Returns the path of a zip archive holding the log text, or an empty string on failure. The
// archive stays in the private folder until the next diagnostics export removes it.
std::string DefaultChargePointEventsHandler::buildDiagnostics(const Optional<DateTime>& start,
                                                              const Optional<DateTime>& stop) {
    // Held for the whole export, since the removal by prefix below would otherwise delete the
    // files of another export still in progress.
    std::lock_guard<std::mutex> lock(m_exportMutex);
    if (!m_folder.ready()) return std::string();
    m_folder.removeStartingWith(kDiagnosticsPrefix);
    std::string text;
    // An unreadable log does not fail the request: an archive is still made, with this line in
    // place of the entries.
    if (!exportLogs(m_config.stackConfig().databasePath(), start, stop, text)) {
        text = "No log entries could be read\n";
    }
    const fs::path exported = m_folder.createFile(kDiagnosticsPrefix, ".txt");
    // Only a name is needed here, because zip creates the archive itself; the text file above is
    // filled by this code.
    const fs::path archive = m_folder.freshName(kDiagnosticsPrefix, ".zip");
    if (exported.empty() || archive.empty() || !writeFileAtomically(exported, text)) {
        // The text file may already exist when a later step fails, so it is removed before giving
        // up.
        if (!exported.empty()) ::unlink(exported.c_str());
        return std::string();
    }
    // -j stores the file without its folders, so the path of the private folder does not appear in
    // the archive.
    const std::vector<std::string> argv = {"zip", "-q", "-j", archive.string(), exported.string()};
    const int status = m_runner(argv, kZipLimitMs, std::string());
    console("Command line : " + joined(argv) + " => " + std::to_string(status));
    ::unlink(exported.c_str());
    unsigned long long size = 0;
    // Exit status 0 is not enough; the archive must also be there as a regular file before its
    // path is given out.
    if (status != 0 || !regularFileSize(archive, size)) {
        ::unlink(archive.c_str());
        return std::string();
    }
    return archive.string();
}

std::string DefaultChargePointEventsHandler::updateFirmwareRequested() {
    console("Firmware update requested");
    if (!m_folder.ready()) return std::string();
    // The name is fixed, so a later update uses the same path as the one before. An empty result
    // says that the private folder is not ready.
    return (m_folder.path() / "firmware.tar.gz").string();
}

void DefaultChargePointEventsHandler::installFirmware(const std::string& file) {
    console("Firmware to install : " + file);
}

bool DefaultChargePointEventsHandler::uploadFile(const std::string& file, const std::string& url) {
    console("Uploading " + file + " to " + shown(url));
    return transfer(false, url, file);
}

bool DefaultChargePointEventsHandler::downloadFile(const std::string& url, const std::string& file) {
    console("Downloading from " + shown(url) + " to " + file);
    return transfer(true, url, file);
}

// Runs curl for both directions; `file` is the source of an upload and the target of a download.
// An upload is judged by curl's exit status alone, while a download must also pass the size check
// and the rename.
bool DefaultChargePointEventsHandler::transfer(bool download, const std::string& url, const std::string& file) {
    Location location;
    std::string why;
    if (!parseLocation(url, m_config.ocppConfig().supportedFileTransferProtocols(), location, why)) {
        console("Transfer refused : " + why);
        return false;
    }
    // Redirects are followed within the same scheme only; an HTTP error fails the transfer
    std::vector<std::string> argv = {"curl",       "--silent", "--fail",        "--location",
                                     "--max-redirs", "5",      "--proto",       "=" + location.protocol,
                                     "--proto-redir", "=" + location.protocol, "--max-time", kTransferMaxTime};
    if (location.tlsRequired) argv.push_back("--ssl-reqd");
    std::string input;
    if (!location.credentials.empty()) {
        // The password goes on standard input, never on the command line
        argv.insert(argv.end(), {"-K", "-"});
        input = "user = " + curlQuoted(location.credentials) + "\n";
    }
    fs::path partial;
    if (download) {
        // The download goes to a temporary name in the folder of the target, so the final rename
        // stays within one file system and `file` does not show a half-finished transfer.
        // mkostemp() replaces the six X in the string itself, which is why `pattern` holds the
        // real name afterwards.
        std::string pattern = file + ".part-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            console("Unable to create the download file : " + file);
            return false;
        }
        ::close(fd);
        partial = pattern;
        argv.insert(argv.end(), {"--max-filesize", std::to_string(MAX_DOWNLOAD_SIZE), "-o", partial.string()});
    } else {
        argv.insert(argv.end(), {"-T", file});
    }
    argv.push_back(location.url);
    const int status = m_runner(argv, kTransferLimitMs, input);
    console("Command line : " + joined(argv));
    if (!download) return status == 0;
    unsigned long long size = 0;
    // The size is measured again because curl may not know the length in advance. The rename
    // stands last in the chain, so a file that failed an earlier test does not replace the target.
    const bool ok = status == 0 && regularFileSize(partial, size) && size <= MAX_DOWNLOAD_SIZE &&
                    ::rename(partial.c_str(), file.c_str()) == 0;
    // Covers each failed test above, including a failed rename, so no partial file is left behind.
    if (!ok) ::unlink(partial.c_str());
    return ok;
}

std::string DefaultChargePointEventsHandler::getLog(LogEnumType type, const Optional<DateTime>& start,
                                                    const Optional<DateTime>& stop) {
    console("Get log : type = " + LogEnumTypeHelper.toString(type));
    // Must stay ahead of the lock: buildDiagnostics() takes m_exportMutex itself, and locking it
    // twice in one thread would deadlock.
    if (type != LogEnumType::SecurityLog) return buildDiagnostics(start, stop);
    std::lock_guard<std::mutex> lock(m_exportMutex);
    // A limit of 0 entries means there is no security log to hand out, which is answered like a
    // folder that is not ready.
    if (m_config.stackConfig().securityLogMaxEntriesCount() == 0 || !m_folder.ready()) return std::string();
    m_folder.removeStartingWith(kSecurityLogPrefix);
    const fs::path folder = m_folder.createFolder(kSecurityLogPrefix);
    // The result is a newly created folder and not a file; the trailing slash marks it as such.
    return folder.empty() ? std::string() : folder.string() + "/";
}

// Certificate store

std::vector<fs::path> DefaultChargePointEventsHandler::qualifying(const std::string& prefix) const {
    std::vector<fs::path> files;
    std::error_code ec;
    // Works with error codes instead of exceptions, so a folder that is missing or cannot be read
    // gives an empty or shorter list.
    for (fs::directory_iterator it(m_folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // The ending also keeps out the private keys, which are stored beside station certificates
        // with names ending in ".pem.key".
        if (name.rfind(prefix, 0) == 0 && endsWith(name, ".pem") && !it->is_directory(typeError)) {
            files.push_back(it->path());
        }
    }
    return files;
}

// Counts by file name alone; the files are not opened, so a damaged certificate still takes up a
// place.
unsigned int DefaultChargePointEventsHandler::getNumberOfCaCertificateInstalled(bool manufacturer, bool centralSystem,
                                                                                bool iso15118) const {
    size_t count = 0;
    if (manufacturer) count += qualifying("fw_").size();
    if (centralSystem) count += qualifying("cs_").size();
    if (iso15118) count += qualifying("iso_").size();
    return static_cast<unsigned int>(count);
}

// One place shared by the station request and the ISO 15118 request. A new request overwrites the
// key, so from then on only a certificate made for the newest request will match.
fs::path DefaultChargePointEventsHandler::pendingKeyPath() const { return m_folder.path() / "charge_point_key.key"; }

CertificateStatusEnumType DefaultChargePointEventsHandler::caCertificateReceived(CertificateUseEnumType type,
                                                                                 const Certificate& certificate) {
    console("CA certificate installation requested : type = " + CertificateUseEnumTypeHelper.toString(type) +
            " - certificate subject = " + certificate.subjectString());
    // One limit covers the "fw_", "cs_" and "iso_" files together. The test does not look at which
    // certificate arrives: with a limit of 3 and 3 files stored, even a repeat of one of them is
    // rejected.
    if (getNumberOfCaCertificateInstalled(true, true, true) >= m_config.ocppConfig().certificateStoreMaxLength()) {
        console("Maximum number of certificates reached");
        return CertificateStatusEnumType::Rejected;
    }
    // Any type other than the manufacturer root is stored as a central system CA.
    const bool manufacturer = type == CertificateUseEnumType::ManufacturerRootCertificate;
    const fs::path path = m_folder.path() / ((manufacturer ? "fw_" : "cs_") + pemDigest(certificate) + ".pem");
    if (!m_folder.ready() || !writeFileAtomically(path, certificate.pem())) {
        console("Unable to save certificate : " + path.string());
        return CertificateStatusEnumType::Failed;
    }
    console("Certificate saved : " + path.string());
    // A manufacturer root plays no part in the connection, so only the other case goes on. The
    // setting is changed before reconnect(), so that the new connection finds the new CA; without
    // a charge point object only the setting is stored.
    if (!manufacturer) {
        m_config.stackConfig().setConfigValue("TlsServerCertificateCa", path.string());
        if (m_chargePoint != nullptr) m_chargePoint->reconnect();
    }
    return CertificateStatusEnumType::Accepted;
}

// Sets `path` even when it fails, so callers must test the result before using it. Success leaves
// two files: the certificate, and its key under the same name with ".key" added.
bool DefaultChargePointEventsHandler::storeStationCertificate(const std::string& prefix, const Certificate& certificate,
                                                              fs::path& path) {
    path = m_folder.path() / (prefix + pemDigest(certificate) + ".pem");
    std::string keyPem;
    // The pending key is left by generateCsr(); without an earlier request there is nothing the
    // certificate could belong to.
    if (!m_folder.ready() || !readRegularFile(pendingKeyPath(), keyPem)) {
        console("No pending private key : certificate not installed");
        return false;
    }
    // Needs the passphrase that generateCsr() used. If the setting has changed since, the key may
    // not load and the certificate is refused.
    const ::ocpp::x509::PrivateKey key(keyPem, m_config.stackConfig().tlsClientCertificatePrivateKeyPassphrase());
    bool matches = key.isValid();
    if (matches) {
        // The certificate must carry the public half of the pending key
        ::ocpp::x509::X509Document::Subject subject;
        subject.commonName = "key";
        // Built only to obtain the public half of the private key for the comparison; it is
        // dropped afterwards and not sent.
        const ::ocpp::x509::CertificateRequest request(subject, key, Sha2::Type::SHA256);
        matches = request.isValid() && request.publicKey() == certificate.publicKey();
    }
    if (!matches) {
        console("The certificate does not match the pending private key : certificate not installed");
        return false;
    }
    // The key text is copied as it was read, without being decoded and written anew. The pending
    // file stays, so another certificate for the same key can be installed later.
    if (!writeFileAtomically(path, certificate.pem()) || !writeFileAtomically(path.string() + ".key", keyPem)) {
        console("Unable to save certificate : " + path.string());
        return false;
    }
    console("Certificate saved : " + path.string());
    return true;
}

bool DefaultChargePointEventsHandler::chargePointCertificateReceived(const Certificate& certificate) {
    console("Charge point certificate installation requested : certificate subject = " + certificate.subjectString());
    fs::path path;
    if (!storeStationCertificate("cp_", certificate, path)) return false;
    // The two settings describe one pair and are both changed before reconnect(); otherwise the
    // new certificate could be presented with the old key.
    m_config.stackConfig().setConfigValue("TlsClientCertificate", path.string());
    m_config.stackConfig().setConfigValue("TlsClientCertificatePrivateKey", path.string() + ".key");
    if (m_chargePoint != nullptr) m_chargePoint->reconnect();
    return true;
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::deleteCertificate(HashAlgorithmEnumType algorithm,
                                                                                   const std::string& issuerNameHash,
                                                                                   const std::string& issuerKeyHash,
                                                                                   const std::string& serialNumber) {
    console("CA certificate deletion requested : hash = " + HashAlgorithmEnumTypeHelper.toString(algorithm) +
            " - serial number = " + serialNumber);
    // Any algorithm other than SHA384 and SHA512 is treated as SHA256.
    const Sha2::Type type = algorithm == HashAlgorithmEnumType::SHA384   ? Sha2::Type::SHA384
                            : algorithm == HashAlgorithmEnumType::SHA512 ? Sha2::Type::SHA512
                                                                         : Sha2::Type::SHA256;
    const std::string serverCa = m_config.stackConfig().tlsServerCertificateCa();
    DeleteCertificateStatusEnumType status = DeleteCertificateStatusEnumType::NotFound;
    std::vector<fs::path> files;
    // The list is complete before anything is deleted, so the folder does not change while it is
    // being read. Names starting with "cp_" are not searched, which keeps the station certificate
    // of the central system connection out of reach.
    for (const char* prefix : {"fw_", "cs_", "iso_"}) {
        const auto found = qualifying(prefix);
        files.insert(files.end(), found.begin(), found.end());
    }
    for (const fs::path& file : files) {
        const Certificate certificate(file);
        // The same values the stack reports for a certificate
        if (!certificate.isValid() || certificate.serialNumberHexString() != serialNumber ||
            digestHex(type, certificate.issuerDer().data(), certificate.issuerDer().size()) != issuerNameHash ||
            digestHex(type, certificate.publicKey().data(), certificate.publicKey().size()) != issuerKeyHash) {
            continue;
        }
        // The CA in use is kept and answered with Failed, since removing it would leave the
        // setting naming a file that is gone. The setting may hold a full path or just a file
        // name, so both are compared.
        if (serverCa == file.string() || serverCa == file.filename().string()) {
            status = DeleteCertificateStatusEnumType::Failed;
            continue;
        }
        std::error_code ec;
        // remove() returns false on an error and also when the file has already gone; both give
        // Failed.
        status = fs::remove(file, ec) ? DeleteCertificateStatusEnumType::Accepted : DeleteCertificateStatusEnumType::Failed;
    }
    return status;
}

void DefaultChargePointEventsHandler::generateCsr(std::string& csr) {
    console("Generate CSR requested");
    // Emptied first, because an empty `csr` is the only sign of failure the caller gets.
    csr.clear();
    const ChargePointConfig& stack = m_config.stackConfig();
    const ::ocpp::x509::PrivateKey key(::ocpp::x509::PrivateKey::Type::EC, 0,
                                       stack.tlsClientCertificatePrivateKeyPassphrase());
    // The key is saved before the request is built, so a request is not given out without the key
    // its certificate will need later.
    if (!key.isValid() || !m_folder.ready() || !key.privateToFile(pendingKeyPath())) {
        console("Unable to save the private key of the request");
        return;
    }
    ::ocpp::x509::X509Document::Subject subject;
    subject.country = stack.clientCertificateRequestSubjectCountry();
    subject.state = stack.clientCertificateRequestSubjectState();
    subject.locality = stack.clientCertificateRequestSubjectLocation();
    subject.organization = m_config.ocppConfig().cpoName();
    subject.organizationUnit = stack.clientCertificateRequestSubjectOrganizationUnit();
    subject.commonName = stack.chargePointSerialNumber();
    subject.emailAddress = stack.clientCertificateRequestSubjectEmail();
    const ::ocpp::x509::CertificateRequest request(subject, key, Sha2::Type::SHA256);
    // When the request could not be built, `csr` stays empty although the new pending key has
    // already replaced the old one.
    if (request.isValid()) csr = request.pem();
}

void DefaultChargePointEventsHandler::getInstalledCertificates(CertificateUseEnumType type,
                                                               std::vector<Certificate>& certificates) {
    console("Get installed CA certificates requested : type = " + CertificateUseEnumTypeHelper.toString(type));
    // Must use the same mapping as caCertificateReceived(), where everything but the manufacturer
    // root goes under "cs_"; otherwise stored certificates would not be listed.
    const char* prefix = type == CertificateUseEnumType::ManufacturerRootCertificate ? "fw_" : "cs_";
    for (const fs::path& file : qualifying(prefix)) certificates.emplace_back(file);
}

bool DefaultChargePointEventsHandler::hasCentralSystemCaCertificateInstalled() {
    // Both are needed: a stored file has no effect on the connection until the setting names a CA.
    return !qualifying("cs_").empty() && !m_config.stackConfig().tlsServerCertificateCa().empty();
}

bool DefaultChargePointEventsHandler::hasChargePointCertificateInstalled() {
    const ChargePointConfig& stack = m_config.stackConfig();
    if (stack.tlsClientCertificate().empty() || stack.tlsClientCertificatePrivateKey().empty()) return false;
    for (const fs::path& file : qualifying("cp_")) {
        std::error_code ec;
        // A certificate counts only with its key beside it. storeStationCertificate() writes the
        // certificate first, so an interruption between the two writes leaves a file that is
        // passed over here.
        if (fs::exists(file.string() + ".key", ec)) return true;
    }
    return false;
}

// Accepts when one installed manufacturer root verifies the certificate. With no root installed
// there is nothing to check against, and the answer is InvalidCertificate too.
UpdateFirmwareStatusEnumType DefaultChargePointEventsHandler::checkFirmwareSigningCertificate(
    const Certificate& signingCertificate) {
    console("Check of firmware signing certificate requested : subject = " + signingCertificate.subjectString() +
            " - issuer = " + signingCertificate.issuerString());
    const auto files = qualifying("fw_");
    if (files.empty()) {
        console("No manufacturer CA installed");
        return UpdateFirmwareStatusEnumType::InvalidCertificate;
    }
    for (const fs::path& file : files) {
        const Certificate root(file);
        // A file that does not load as a certificate is skipped, so it does not keep a later root
        // from being tried.
        if (root.isValid() && signingCertificate.verify(root.certificateChain())) {
            return UpdateFirmwareStatusEnumType::Accepted;
        }
    }
    return UpdateFirmwareStatusEnumType::InvalidCertificate;
}

bool DefaultChargePointEventsHandler::iso15118CheckEvCertificate(const Certificate& certificate) {
    console("ISO15118 EV certificate verification requested : certificate subject = " + certificate.subjectString());
    bool validated = false;
    // Only mobility operator roots are tried; V2G and OEM roots and central system CAs do not
    // validate a vehicle certificate here.
    for (const fs::path& file : qualifying("iso_mo_root_")) {
        const Certificate root(file);
        if (root.isValid() && certificate.verify(root.certificateChain())) {
            console("Validated against certificate : " + root.subjectString());
            validated = true;
            break;
        }
    }
    console(std::string("EV certificate validated : ") + yesNo(validated));
    return validated;
}

bool DefaultChargePointEventsHandler::iso15118ChargePointCertificateReceived(const Certificate& certificate) {
    console("ISO15118 Charge point certificate installation requested : certificate subject = " +
            certificate.subjectString());
    fs::path path;
    // Same check against the pending key as for the station certificate, but no setting is changed
    // and no reconnect follows: this pair is not entered for the central system connection. `path`
    // is needed only for the call.
    return storeStationCertificate("iso_cp_", certificate, path);
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118DeleteCertificate(
    HashAlgorithmEnumType algorithm, const std::string& issuerNameHash, const std::string& issuerKeyHash,
    const std::string& serialNumber) {
    console("ISO15118 certificate deletion requested : hash = " + HashAlgorithmEnumTypeHelper.toString(algorithm) +
            " - serial number = " + serialNumber);
    // The shared search already covers the "iso_" files, and the CA named in the settings is
    // protected there as well.
    return deleteCertificate(algorithm, issuerNameHash, issuerKeyHash, serialNumber);
}

void DefaultChargePointEventsHandler::iso15118GetInstalledCertificates(
    bool v2gRoot, bool moRoot, bool v2gChain, bool oemRoot,
    std::vector<std::tuple<GetCertificateIdUseEnumType, Certificate, std::vector<Certificate>>>& certificates) {
    console(std::string("ISO15118 get installed certificates requested : v2g_root_certificate = ") + yesNo(v2gRoot) +
            " - mo_root_certificate = " + yesNo(moRoot) + " - v2g_certificate_chain = " + yesNo(v2gChain) +
            " - oem_root_certificate = " + yesNo(oemRoot));
    // Ties each request flag to a file prefix and the type reported for it. No prefix begins with
    // another, so a file is listed at most once; "iso_cp_" station certificates match no row and
    // are left out.
    const std::pair<bool, std::pair<const char*, GetCertificateIdUseEnumType>> kinds[] = {
        {v2gRoot, {"iso_v2g_root_", GetCertificateIdUseEnumType::V2GRootCertificate}},
        {moRoot, {"iso_mo_root_", GetCertificateIdUseEnumType::MORootCertificate}},
        {v2gChain, {"iso_v2g_chain_", GetCertificateIdUseEnumType::V2GCertificateChain}},
        {oemRoot, {"iso_oem_root_", GetCertificateIdUseEnumType::OEMRootCertificate}},
    };
    for (const fs::path& file : qualifying("iso_")) {
        const std::string name = file.filename().string();
        for (const auto& [wanted, kind] : kinds) {
            if (wanted && name.rfind(kind.first, 0) == 0) {
                // The last element, the list of further certificates, is passed empty for each
                // kind.
                certificates.emplace_back(kind.second, Certificate(file), std::vector<Certificate>());
            }
        }
    }
}

InstallCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118CertificateReceived(
    InstallCertificateUseEnumType type, const Certificate& certificate) {
    console("ISO15118 certificate installation requested : type = " + InstallCertificateUseEnumTypeHelper.toString(type) +
            " - certificate subject = " + certificate.subjectString());
    // The same shared limit as in caCertificateReceived(), so central system and manufacturer CAs
    // also use up room for these roots.
    if (getNumberOfCaCertificateInstalled(true, true, true) >= m_config.ocppConfig().certificateStoreMaxLength()) {
        console("Maximum number of certificates reached");
        return InstallCertificateStatusEnumType::Rejected;
    }
    // Any type other than the V2G and MO roots is stored as an OEM root. The prefixes must agree
    // with those in iso15118GetInstalledCertificates() and iso15118CheckEvCertificate(), which
    // find the files by name.
    const char* prefix = type == InstallCertificateUseEnumType::V2GRootCertificate   ? "iso_v2g_root_"
                         : type == InstallCertificateUseEnumType::MORootCertificate ? "iso_mo_root_"
                                                                                    : "iso_oem_root_";
    const fs::path path = m_folder.path() / (prefix + pemDigest(certificate) + ".pem");
    if (!m_folder.ready() || !writeFileAtomically(path, certificate.pem())) {
        console("Unable to save certificate : " + path.string());
        return InstallCertificateStatusEnumType::Failed;
    }
    console("Certificate saved : " + path.string());
    // Nothing is entered in the settings and no reconnect is made, since later checks look these
    // roots up in the folder.
    return InstallCertificateStatusEnumType::Accepted;
}

void DefaultChargePointEventsHandler::iso15118GenerateCsr(std::string& csr) {
    console("Generate ISO15118 CSR requested");
    // Uses the same subject and the same pending key file as the station request, so it replaces a
    // key still waiting for its certificate.
    generateCsr(csr);
}

}  // namespace kesl
