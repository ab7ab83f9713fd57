#ifndef OCPP_CHARGEPOINT_OCPP16_CPCERTIFICATESDATABASE_H
#define OCPP_CHARGEPOINT_OCPP16_CPCERTIFICATESDATABASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "database/database.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
}  // namespace config
namespace x509 {
class Certificate;
class CertificateRequest;
class PrivateKey;
}  // namespace x509
namespace chargepoint {

/**
 * @brief The charge point's own client certificates with their private keys, and the one pending
 *        certificate request (table CpCertificates), kept while the stack manages its
 *        certificates itself; otherwise inert
 *
 * A row is born as a pending request and becomes an installed certificate; installed rows stay.
 * The prepared statements are used under the store's lock, each reset after use.
 */
class CpCertificatesDatabase {
public:
    CpCertificatesDatabase(const ocpp::config::IChargePointConfig& stack_config, ocpp::database::Database& database);
    virtual ~CpCertificatesDatabase();

    CpCertificatesDatabase(const CpCertificatesDatabase&) = delete;
    CpCertificatesDatabase& operator=(const CpCertificatesDatabase&) = delete;

    void initDatabaseTable();

    /** @brief Replaces any pending request by this one with its key; false (the previous request
     *         kept) when it could not be stored */
    bool saveCertificateRequest(const ocpp::x509::CertificateRequest& request, const ocpp::x509::PrivateKey& key);
    /** @brief PEM text of the pending request and its row id; empty (id untouched) when none */
    std::string getCertificateRequest(std::int64_t& id);
    /** @brief Installs the certificate on the row when it still holds a pending request */
    bool installCertificate(std::int64_t id, const ocpp::x509::Certificate& certificate);
    bool isValidCertificateInstalled();
    /** @brief PEM text of the installed certificate valid now with the latest validity start, and
     *         its private key PEM; both empty when there is none */
    std::string getChargePointCertificate(std::string& private_key);

private:
    /** @brief Runs the query of the valid certificates under the lock; fills the texts of the
     *         latest when both are given */
    bool findValidCertificate(std::string* certificate, std::string* private_key);

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::database::Database& m_database;
    std::mutex m_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_valid_query;
    std::unique_ptr<ocpp::database::Database::Query> m_pending_query;
    std::unique_ptr<ocpp::database::Database::Query> m_drop_pending_query;
    std::unique_ptr<ocpp::database::Database::Query> m_install_query;
    std::unique_ptr<ocpp::database::Database::Query> m_save_query;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CPCERTIFICATESDATABASE_H
