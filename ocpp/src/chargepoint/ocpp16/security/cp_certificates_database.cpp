/*
 * Stores the charge point's certificate with its private key, and the signing request that
 * precedes it, as rows of one table told apart by the csr flag. saveCertificateRequest adds a
 * request row, getCertificateRequest hands out its PEM and id, and installCertificate turns that
 * same row into a certificate, which keeps it paired with the key saved at request time. The
 * remaining readers look for a certificate valid now. initDatabaseTable has to run first, and one
 * mutex guards the statements it prepares.
 */
#include "chargepoint/ocpp16/security/cp_certificates_database.h"

#include <ctime>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "tools/log/logger.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"

namespace ocpp {
namespace chargepoint {

namespace {
// Columns of "SELECT *"
enum Column { ID = 0, VALIDITY_FROM, VALIDITY_TO, CERTIFICATE, PRIVATE_KEY, CSR };

// A NULL column reads as an empty string, which callers treat as no value.
std::string text(ocpp::database::Database::Query& query, int column) {
    return query.isNull(column) ? std::string() : query.getString(column);
}
}  // namespace

CpCertificatesDatabase::CpCertificatesDatabase(const ocpp::config::IChargePointConfig& stack_config,
                                               ocpp::database::Database& database)
    : m_stack_config(stack_config), m_database(database), m_mutex() {}

CpCertificatesDatabase::~CpCertificatesDatabase() {}

// With internal management off, the statements are destroyed and the other methods answer false or
// an empty string; rows already stored stay in the table.
void CpCertificatesDatabase::initDatabaseTable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stack_config.internalCertificateManagementEnabled()) {
        m_valid_query.reset();
        m_pending_query.reset();
        m_drop_pending_query.reset();
        m_install_query.reset();
        m_save_query.reset();
        return;
    }
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS CpCertificates ("
        "[id] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "[validity_from] BIGINT,"
        "[validity_to] BIGINT,"
        "[certificate] VARCHAR(5000),"
        "[private_key] VARCHAR(1000),"
        "[csr] BOOLEAN);");
    if (!create || !create->exec()) {
        OCPP_LOG_ERROR << "Could not create charge point certificates table  : " << m_database.lastError();
    }
    // Only the first row is read, so the order decides which certificate is used: at time 150,
    // with periods 0 to 200 and 100 to 300, the second wins. A renewed certificate that starts
    // later is not picked before its start.
    m_valid_query = m_database.query(
        "SELECT * FROM CpCertificates WHERE csr=FALSE AND validity_from <= ? AND validity_to >= ? ORDER BY "
        "validity_from DESC;");
    m_pending_query = m_database.query("SELECT * FROM CpCertificates WHERE csr = TRUE ORDER BY id DESC;");
    // Keeps the newest request: with pending ids 3, 5 and 7 it deletes 3 and 5. With none pending,
    // MAX gives NULL, the comparison is not true and nothing is deleted.
    m_drop_pending_query = m_database.query(
        "DELETE FROM CpCertificates WHERE csr = TRUE AND id < (SELECT MAX(id) FROM CpCertificates WHERE csr = TRUE);");
    // The csr=TRUE condition keeps an installed certificate from being overwritten. private_key is
    // not in the SET list, so the key of the request survives.
    m_install_query = m_database.query(
        "UPDATE CpCertificates SET validity_from=?, validity_to=?, certificate=?, csr=FALSE WHERE id=? AND csr=TRUE;");
    // Until installation, the certificate column holds the PEM of the request and both validity
    // fields are 0.
    m_save_query = m_database.query("INSERT INTO CpCertificates VALUES (NULL, 0, 0, ?, ?, TRUE);");
}

bool CpCertificatesDatabase::saveCertificateRequest(const ocpp::x509::CertificateRequest& request,
                                                    const ocpp::x509::PrivateKey& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_drop_pending_query || !m_save_query) {
        return false;
    }
    // The new row first: a failed insert keeps the previous request and its key
    m_save_query->reset();
    const bool saved =
        m_save_query->bind(0, request.pem()) && m_save_query->bind(1, key.privatePem()) && m_save_query->exec();
    if (!saved) {
        OCPP_LOG_ERROR << "Unable to save certificate request into database : " << m_save_query->lastError();
    }
    m_save_query->reset();
    if (saved) {
        m_drop_pending_query->reset();
        // A failure here does not change the result: the new request is stored, and
        // getCertificateRequest reads the highest id first, so older rows left behind are passed
        // over.
        if (!m_drop_pending_query->exec()) {
            OCPP_LOG_ERROR << "Unable to drop older certificate requests : " << m_drop_pending_query->lastError();
        }
        m_drop_pending_query->reset();
    }
    return saved;
}

// id is written only when a pending request is found; on an empty return it keeps the caller's
// value and must not be used for installCertificate.
std::string CpCertificatesDatabase::getCertificateRequest(std::int64_t& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string pem;
    if (!m_pending_query) {
        return pem;
    }
    m_pending_query->reset();
    if (m_pending_query->exec() && m_pending_query->hasRows()) {
        id = m_pending_query->getInt64(ID);
        pem = text(*m_pending_query, CERTIFICATE);
    }
    m_pending_query->reset();
    return pem;
}

// id is the one given by getCertificateRequest. The certificate is not compared with the stored
// key here, so the caller must make sure that they match.
bool CpCertificatesDatabase::installCertificate(std::int64_t id, const ocpp::x509::Certificate& certificate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_install_query) {
        return false;
    }
    m_install_query->reset();
    const bool ok = m_install_query->bind(0, static_cast<std::int64_t>(certificate.validityFrom())) &&
                    m_install_query->bind(1, static_cast<std::int64_t>(certificate.validityTo())) &&
                    m_install_query->bind(2, certificate.pem()) && m_install_query->bind(3, id) &&
                    m_install_query->exec();
    if (!ok) {
        OCPP_LOG_ERROR << "Unable to install certificate : " << m_install_query->lastError();
    }
    m_install_query->reset();
    return ok;
}

// The caller holds m_mutex. The texts are copied only if both pointers are given; with null
// pointers this is a plain existence check.
bool CpCertificatesDatabase::findValidCertificate(std::string* certificate, std::string* private_key) {
    if (!m_valid_query) {
        return false;
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    m_valid_query->reset();
    const bool found = m_valid_query->bind(0, now) && m_valid_query->bind(1, now) && m_valid_query->exec() &&
                       m_valid_query->hasRows();
    if (found && (certificate != nullptr) && (private_key != nullptr)) {
        *certificate = text(*m_valid_query, CERTIFICATE);
        *private_key = text(*m_valid_query, PRIVATE_KEY);
    }
    // Comes after the copies, because the column values belong to the row that the reset gives up.
    m_valid_query->reset();
    return found;
}

bool CpCertificatesDatabase::isValidCertificateInstalled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findValidCertificate(nullptr, nullptr);
}

std::string CpCertificatesDatabase::getChargePointCertificate(std::string& private_key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string certificate;
    // Cleared first so that a key from an earlier call cannot remain beside an empty certificate
    // when nothing valid is found.
    private_key.clear();
    findValidCertificate(&certificate, &private_key);
    if (certificate.empty()) {
        OCPP_LOG_ERROR << "No valid charge point certificate found";
    }
    return certificate;
}

}  // namespace chargepoint
}  // namespace ocpp
