#ifndef OCPP_CHARGEPOINT_OCPP16_CACERTIFICATESDATABASE_H
#define OCPP_CHARGEPOINT_OCPP16_CACERTIFICATESDATABASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.h"
#include "ocpp16/certificate_hash_data.h"
#include "ocpp16/security_enums.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
}  // namespace config
namespace x509 {
class Certificate;
}  // namespace x509
namespace chargepoint {

/**
 * @brief CA certificates installed by the central system (table CaCertificates), kept while the
 *        stack manages its certificates itself; otherwise inert: nothing stored, nothing found
 *
 * A row is identified by its hash triple: issuer name hash, issuer key hash, serial number.
 * The prepared statements are used under the store's lock, each reset after use.
 */
class CaCertificatesDatabase {
public:
    /** @brief A stored certificate */
    struct Entry {
        std::int64_t id = 0;
        ocpp::types::ocpp16::CertificateUseEnumType type{};
        bool in_use = false;
        std::string pem;
    };

    CaCertificatesDatabase(const ocpp::config::IChargePointConfig& stack_config, ocpp::database::Database& database);
    virtual ~CaCertificatesDatabase();

    CaCertificatesDatabase(const CaCertificatesDatabase&) = delete;
    CaCertificatesDatabase& operator=(const CaCertificatesDatabase&) = delete;

    void initDatabaseTable();

    /** @brief PEM texts of the certificates of that use valid now, each followed by "\n", in row order */
    std::string getCertificateListPem(ocpp::types::ocpp16::CertificateUseEnumType type);
    /** @brief PEM texts of the certificates of that use, all of them or those valid now, in row order */
    std::vector<std::string> getCertificates(ocpp::types::ocpp16::CertificateUseEnumType type, bool valid_now);
    /** @brief Number of certificates of that use, all of them or those valid now; 0 on failure */
    unsigned int getCertificateCount(ocpp::types::ocpp16::CertificateUseEnumType type, bool valid_now);
    /** @brief First row of the same hash triple (the hash algorithm is not compared) */
    bool findCertificate(const ocpp::types::ocpp16::CertificateHashDataType& hash, Entry& entry);
    /** @brief Appends the hash data of every certificate of that use, whatever its validity */
    void getCertificateList(ocpp::types::ocpp16::CertificateUseEnumType type,
                            std::vector<ocpp::types::ocpp16::CertificateHashDataType>& list);
    /** @brief NotFound, Failed (in use, or the deletion failed) or Accepted */
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteCertificate(
        const ocpp::types::ocpp16::CertificateHashDataType& hash);
    /** @brief Stores the certificate; one already stored with the same hash triple counts as added */
    bool addCertificate(ocpp::types::ocpp16::CertificateUseEnumType type, const ocpp::x509::Certificate& certificate,
                        const ocpp::types::ocpp16::CertificateHashDataType& hash);

private:
    bool find(const ocpp::types::ocpp16::CertificateHashDataType& hash, Entry& entry);
    /** @brief Runs the list statement; validity_from at most from_max, validity_to at least to_min */
    std::vector<std::string> list(ocpp::types::ocpp16::CertificateUseEnumType type, std::int64_t from_max,
                                  std::int64_t to_min, std::vector<ocpp::types::ocpp16::CertificateHashDataType>* hashes);

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::database::Database& m_database;
    std::mutex m_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_list_query;
    std::unique_ptr<ocpp::database::Database::Query> m_count_query;
    std::unique_ptr<ocpp::database::Database::Query> m_find_query;
    std::unique_ptr<ocpp::database::Database::Query> m_delete_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CACERTIFICATESDATABASE_H
