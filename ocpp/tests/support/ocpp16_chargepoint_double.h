/*
 * Stands in for an OCPP 1.6 charge point in tests of code that works through the IChargePoint
 * interface. Its answers are fixed: the station reads as registered and its connectors as
 * available, while calls that would start, authorize, send or sign something fail at once. The
 * exception is reconnect(), which succeeds and leaves a count for the test to read. The timer and
 * worker pools come from the caller, so code that asks for a pool gets the test's own.
 */
#ifndef OCPP_TESTS_SUPPORT_OCPP16CHARGEPOINTDOUBLE_H
#define OCPP_TESTS_SUPPORT_OCPP16CHARGEPOINTDOUBLE_H

#include <atomic>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"

namespace ocpp16test {

/** @brief Charge point facade seen by a manager: counts reconnections, refuses everything else */
class ChargePointDouble : public ocpp::chargepoint::IChargePoint {
public:
    // Only references are kept, so both pools must outlive this object.
    ChargePointDouble(ocpp::helpers::ITimerPool& timer_pool, ocpp::helpers::WorkerThreadPool& worker_pool)
        : m_timer_pool(timer_pool), m_worker_pool(worker_pool) {}

    // Atomic so that a test can read the count while another thread is inside reconnect(). It is
    // never set back to zero here, so a test with several phases has to compare against an earlier
    // reading.
    std::atomic<int> reconnects{0};

    ocpp::helpers::ITimerPool& getTimerPool() override { return m_timer_pool; }
    ocpp::helpers::WorkerThreadPool& getWorkerPool() override { return m_worker_pool; }
    bool resetData() override { return false; }
    bool resetConnectorData() override { return false; }
    bool start() override { return false; }
    bool stop() override { return false; }
    // Reports success without touching any connection; the count is the only trace of the call.
    bool reconnect() override {
        reconnects++;
        return true;
    }
    // Does not depend on start(), which returns false: code that waits for registration before
    // acting can go ahead at once.
    ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() override {
        return ocpp::types::ocpp16::RegistrationStatus::Accepted;
    }
    // The same answer for every connector number, including 0 and numbers no station would have.
    ocpp::types::ocpp16::ChargePointStatus getConnectorStatus(unsigned int) override {
        return ocpp::types::ocpp16::ChargePointStatus::Available;
    }
    bool statusNotification(unsigned int, ocpp::types::ocpp16::ChargePointStatus,
                            ocpp::types::ocpp16::ChargePointErrorCode, const std::string&, const std::string&,
                            const std::string&) override {
        return false;
    }
    ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int, const std::string&, std::string&) override {
        return ocpp::types::ocpp16::AuthorizationStatus::Invalid;
    }
    // The int reference is left as the caller passed it: a variable preset to 0 still holds 0
    // after the call. The output arguments of the other refusing methods are left alone in the
    // same way.
    ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int, const std::string&, int&) override {
        return ocpp::types::ocpp16::AuthorizationStatus::Invalid;
    }
    bool stopTransaction(unsigned int, const std::string&, ocpp::types::ocpp16::Reason) override { return false; }
    bool dataTransfer(const std::string&, const std::string&, const std::string&,
                      ocpp::types::ocpp16::DataTransferStatus&, std::string&) override {
        return false;
    }
    bool sendMeterValues(unsigned int, const std::vector<ocpp::types::ocpp16::MeterValue>&) override { return false; }
    bool getSetpoint(unsigned int, ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>&,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>&,
                     ocpp::types::ocpp16::ChargingRateUnitType) override {
        return false;
    }
    // No transaction is ever recorded, so the answer is the same before and after
    // startTransaction() or stopTransaction().
    bool getActiveTransaction(unsigned int, int&, std::string&) override { return false; }
    bool notifyFirmwareUpdateStatus(bool) override { return false; }
    bool logSecurityEvent(const std::string&, const std::string&, bool) override { return false; }
    bool clearSecurityEvents() override { return false; }
    bool signCertificate(const ocpp::x509::CertificateRequest&) override { return false; }
    bool signCertificate() override { return false; }
    bool notifySignedUpdateFirmwareStatus(ocpp::types::ocpp16::FirmwareStatusEnumType) override { return false; }
    // Refuses like authorize(), and leaves the optional certificate status as it was passed in.
    ocpp::types::ocpp16::AuthorizationStatus iso15118Authorize(
        const ocpp::x509::Certificate&, const std::string&, const std::vector<ocpp::types::ocpp16::OcspRequestDataType>&,
        ocpp::types::Optional<ocpp::types::ocpp16::AuthorizeCertificateStatusEnumType>&) override {
        return ocpp::types::ocpp16::AuthorizationStatus::Invalid;
    }
    bool iso15118GetEVCertificate(const std::string&, ocpp::types::ocpp16::CertificateActionEnumType,
                                  const std::string&, std::string&) override {
        return false;
    }
    bool iso15118GetCertificateStatus(const ocpp::types::ocpp16::OcspRequestDataType&, std::string&) override {
        return false;
    }
    bool iso15118SignCertificate(const ocpp::x509::CertificateRequest&) override { return false; }

private:
    ocpp::helpers::ITimerPool& m_timer_pool;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_SUPPORT_OCPP16CHARGEPOINTDOUBLE_H
