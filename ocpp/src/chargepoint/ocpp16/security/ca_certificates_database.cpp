/*
 * Keeps CA certificates in one table through statements that initDatabaseTable prepares and the
 * other methods reuse. While internal certificate management is off, or before that call, the
 * statement pointers are null and the methods answer with an empty result, zero, NotFound or
 * false. Public methods lock the mutex, directly or through getCertificates, and the private list
 * and find rely on that lock, since std::mutex cannot be taken twice by one thread. A statement
 * carries its bindings and current row between calls, so it is reset both before binding and after
 * its rows are read.
 */
#include "chargepoint/ocpp16/security/ca_certificates_database.h"

#include <ctime>
#include <limits>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "tools/log/logger.h"
#include "tools/x509/certificate.h"

namespace ocpp {
namespace chargepoint {

using ocpp::types::ocpp16::CertificateHashDataType;
using ocpp::types::ocpp16::CertificateUseEnumType;
using ocpp::types::ocpp16::DeleteCertificateStatusEnumType;
using ocpp::types::ocpp16::HashAlgorithmEnumType;

namespace {
// Columns of "SELECT *"
enum Column { ID = 0, TYPE, VALIDITY_FROM, VALIDITY_TO, ISSUER_HASH, PUB_KEY_HASH, SERIAL, CERTIFICATE, IN_USE };

// Maps SQL NULL to an empty string, so getString is not called on a NULL column.
std::string text(ocpp::database::Database::Query& query, int column) {
    return query.isNull(column) ? std::string() : query.getString(column);
}

// Compared directly with the stored validity columns, so both must use the same unit and epoch.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
}  // namespace

CaCertificatesDatabase::CaCertificatesDatabase(const ocpp::config::IChargePointConfig& stack_config,
                                               ocpp::database::Database& database)
    : m_stack_config(stack_config), m_database(database), m_mutex() {}

CaCertificatesDatabase::~CaCertificatesDatabase() {}

// Must run before the store is used. A later call reads the setting again: switching management
// off drops the statements but leaves the table and its rows, which are reachable again once it is
// switched back on.
void CaCertificatesDatabase::initDatabaseTable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stack_config.internalCertificateManagementEnabled()) {
        // This is the reset of unique_ptr, which destroys the statement; the other methods use ->
        // to reset the statement itself and keep it for reuse.
        m_list_query.reset();
        m_count_query.reset();
        m_find_query.reset();
        m_delete_query.reset();
        m_insert_query.reset();
        return;
    }
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS CaCertificates ("
        "[id] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "[type] INT UNSIGNED,"
        "[validity_from] BIGINT,"
        "[validity_to] BIGINT,"
        "[issuer_hash] VARCHAR(128),"
        "[pub_key_hash] VARCHAR(128),"
        "[serial] VARCHAR(40),"
        "[certificate] VARCHAR(5000),"
        "[in_use] BOOLEAN,"
        "[backup] BOOLEAN);");
    // A failure is only logged and preparation goes on. Any statement that comes back null makes
    // the methods that need it answer as if the store were off.
    if (!create || !create->exec()) {
        OCPP_LOG_ERROR << "Could not create CA certificates table  : " << m_database.lastError();
    }
    m_list_query =
        m_database.query("SELECT * FROM CaCertificates WHERE type = ? AND validity_from <= ? AND validity_to >= ?;");
    m_count_query = m_database.query(
        "SELECT count(id) FROM CaCertificates WHERE type = ? AND validity_from <= ? AND validity_to >= ?;");
    m_find_query =
        m_database.query("SELECT * FROM CaCertificates WHERE issuer_hash = ? AND pub_key_hash = ? AND serial = ?;");
    m_delete_query = m_database.query("DELETE FROM CaCertificates WHERE id = ?;");
    // Values are positional: NULL lets the database choose the id, and the nine parameters follow
    // the column order from type to backup. Parameter numbers therefore run one behind the Column
    // enum: serial is parameter 5 here but column 6 in a SELECT. A change to the table must be
    // carried into this statement, the enum and the binds.
    m_insert_query = m_database.query("INSERT INTO CaCertificates VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
}

// The caller holds m_mutex. When hashes is given, it gains one element per returned PEM, in the
// same order, after whatever it already contained.
std::vector<std::string> CaCertificatesDatabase::list(CertificateUseEnumType type, std::int64_t from_max,
                                                      std::int64_t to_min, std::vector<CertificateHashDataType>* hashes) {
    std::vector<std::string> pems;
    if (!m_list_query) {
        return pems;
    }
    m_list_query->reset();
    if (m_list_query->bind(0, static_cast<unsigned int>(type)) && m_list_query->bind(1, from_max) &&
        m_list_query->bind(2, to_min) && m_list_query->exec()) {
        // hasRows covers the first row and next moves on, so an empty result skips the body.
        for (bool row = m_list_query->hasRows(); row; row = m_list_query->next()) {
            pems.push_back(text(*m_list_query, CERTIFICATE));
            if (hashes != nullptr) {
                CertificateHashDataType hash;
                // The table has no column for the algorithm, so SHA256 is reported for every row;
                // the hashes passed to addCertificate have to be SHA-256 for this to hold.
                hash.hashAlgorithm = HashAlgorithmEnumType::SHA256;
                hash.issuerNameHash.assign(text(*m_list_query, ISSUER_HASH));
                hash.issuerKeyHash.assign(text(*m_list_query, PUB_KEY_HASH));
                hash.serialNumber.assign(text(*m_list_query, SERIAL));
                hashes->push_back(hash);
            }
        }
    } else {
        // The caller gets an empty list here, the same as when no row matches; only the log tells
        // the two apart.
        OCPP_LOG_ERROR << "Could not list CA certificates : " << m_list_query->lastError();
    }
    m_list_query->reset();
    return pems;
}

// Takes no lock itself: getCertificates does, and locking here as well would deadlock.
std::string CaCertificatesDatabase::getCertificateListPem(CertificateUseEnumType type) {
    std::string pem;
    for (const auto& certificate : getCertificates(type, true)) {
        pem += certificate + "\n";
    }
    return pem;
}

std::vector<std::string> CaCertificatesDatabase::getCertificates(CertificateUseEnumType type, bool valid_now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::int64_t t = now();
    // Passing t for both limits selects the rows whose period contains t, ends included: with t =
    // 1000, a row valid 500 to 1000 is listed and one valid 1001 to 2000 is not. The extreme
    // limits let any stored period through, so one statement serves both cases.
    return valid_now ? list(type, t, t, nullptr)
                     : list(type, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                            nullptr);
}

// Applies the same filter as list, but lets the database count, so no PEM text is loaded.
unsigned int CaCertificatesDatabase::getCertificateCount(CertificateUseEnumType type, bool valid_now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_count_query) {
        return 0;
    }
    const std::int64_t t = now();
    unsigned int count = 0;
    m_count_query->reset();
    if (m_count_query->bind(0, static_cast<unsigned int>(type)) &&
        m_count_query->bind(1, valid_now ? t : std::numeric_limits<std::int64_t>::max()) &&
        m_count_query->bind(2, valid_now ? t : std::numeric_limits<std::int64_t>::min()) && m_count_query->exec() &&
        m_count_query->hasRows()) {
        // An aggregate without GROUP BY yields one row even when nothing matches, so zero comes
        // from the query itself and the initial 0 remains only on failure.
        count = m_count_query->getUInt32(0);
    }
    m_count_query->reset();
    return count;
}

// The caller holds m_mutex. False means no match, a failed query or an inactive store, and entry
// is then left untouched.
bool CaCertificatesDatabase::find(const CertificateHashDataType& hash, Entry& entry) {
    if (!m_find_query) {
        return false;
    }
    bool found = false;
    m_find_query->reset();
    if (m_find_query->bind(0, hash.issuerNameHash.str()) && m_find_query->bind(1, hash.issuerKeyHash.str()) &&
        m_find_query->bind(2, hash.serialNumber.str()) && m_find_query->exec() && m_find_query->hasRows()) {
        entry.id = m_find_query->getInt64(ID);
        // The use is stored as the number of the enumerator, so renumbering CertificateUseEnumType
        // would change the meaning of rows already stored.
        entry.type = static_cast<CertificateUseEnumType>(m_find_query->getUInt32(TYPE));
        entry.in_use = m_find_query->getBool(IN_USE);
        entry.pem = text(*m_find_query, CERTIFICATE);
        found = true;
    }
    m_find_query->reset();
    return found;
}

bool CaCertificatesDatabase::findCertificate(const CertificateHashDataType& hash, Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return find(hash, entry);
}

void CaCertificatesDatabase::getCertificateList(CertificateUseEnumType type, std::vector<CertificateHashDataType>& list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The parameter hides the method of the same name, hence this->. The returned PEM texts are
    // dropped; only the hash data is wanted.
    this->list(type, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), &list);
}

// Lookup, in-use check and deletion share one lock, so no other call on this object can change the
// row in between. The row is deleted by the id that find returned, not by its hashes.
DeleteCertificateStatusEnumType CaCertificatesDatabase::deleteCertificate(const CertificateHashDataType& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    if (!m_delete_query || !find(hash, entry)) {
        return DeleteCertificateStatusEnumType::NotFound;
    }
    if (entry.in_use) {
        OCPP_LOG_ERROR << "Could not delete the requested CA certificate : certificate in use";
        return DeleteCertificateStatusEnumType::Failed;
    }
    m_delete_query->reset();
    const bool ok = m_delete_query->bind(0, entry.id) && m_delete_query->exec();
    if (!ok) {
        OCPP_LOG_ERROR << "Could not delete the requested CA certificate : " << m_delete_query->lastError();
    }
    m_delete_query->reset();
    return ok ? DeleteCertificateStatusEnumType::Accepted : DeleteCertificateStatusEnumType::Failed;
}

// The table has no unique constraint on the hash triple; searching and inserting under one lock is
// what keeps two concurrent calls from storing the same certificate twice.
bool CaCertificatesDatabase::addCertificate(CertificateUseEnumType type, const ocpp::x509::Certificate& certificate,
                                            const CertificateHashDataType& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_insert_query) {
        return false;
    }
    Entry entry;
    // The stored row stays as it is, including its type, even if this call names another use.
    if (find(hash, entry)) {
        OCPP_LOG_WARNING << "Certificat already present in database";
        return true;
    }
    m_insert_query->reset();
    // The chain stops at the first bind that fails, so the insert does not run with missing
    // values. The last two binds set in_use and backup to false.
    const bool ok = m_insert_query->bind(0, static_cast<unsigned int>(type)) &&
                    m_insert_query->bind(1, static_cast<std::int64_t>(certificate.validityFrom())) &&
                    m_insert_query->bind(2, static_cast<std::int64_t>(certificate.validityTo())) &&
                    m_insert_query->bind(3, hash.issuerNameHash.str()) &&
                    m_insert_query->bind(4, hash.issuerKeyHash.str()) &&
                    m_insert_query->bind(5, hash.serialNumber.str()) && m_insert_query->bind(6, certificate.pem()) &&
                    m_insert_query->bind(7, false) && m_insert_query->bind(8, false) && m_insert_query->exec();
    if (!ok) {
        OCPP_LOG_ERROR << "Could not add the requested CA certificate : " << m_insert_query->lastError();
    }
    m_insert_query->reset();
    return ok;
}

}  // namespace chargepoint
}  // namespace ocpp
