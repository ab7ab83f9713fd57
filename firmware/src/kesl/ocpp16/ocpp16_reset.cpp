// Resets asked for by the central system, run by the worker 2 s after the confirmation.

#include "kesl/cp/general_cp_manager.h"
#include "kesl/ocpp/reset_seams.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "kesl/service/process_stop.h"
#include "log/logging.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;

namespace {

constexpr auto kResetDelay = std::chrono::seconds(2);

}  // namespace

void Impl::scheduleReset(const std::string& type) {
    // Only the exact text "soft" gives a soft reset; any other type runs as a hard one. A second
    // request before the first is due replaces both its type and its time.
    m_resetSoft = type == "soft";
    m_resetAt = zyl::Optional<Clock::time_point>(now() + kResetDelay);
}

void Impl::runDueReset() {
    if (!m_resetAt || now() < m_resetAt.value()) return;
    // Cleared before the reset runs, so a later turn does not run it again.
    m_resetAt = zyl::Optional<Clock::time_point>();
    executeReset(m_resetSoft);
}

void Impl::executeReset(bool soft) {
    if (m_chargePoint) {
        // The rules decide on the reset for each connector, with its own moment, before the charge
        // points are deauthorised or the process goes down.
        session::SessionInput reset;
        reset.kind = session::InputE::Reset;
        reset.soft = soft;
        for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
            reset.connector = c;
            reset.moment = momentOf(c);
            applyNow(reset);
        }
    }
    // Written ahead of both ways out: the next start takes this note from the same folder and logs
    // the ResetOrReboot event.
    noteReset(m_workingDirectory / "ocpp");
    if (soft) {
        LOG_WARN("OCPP 1.6: Executing Soft reset — exiting for systemd respawn");
        // The sessions end here, so the restart finds none interrupted
        for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
            const zyl::Optional<cp::InternalId> id = idOf(c);
            if (id) {
                cp::GeneralCPManager::instance().deauthorize(id.value(), cp::common::AuthorizedByE::remote,
                                                             cp::common::StopReasonE::soft_reset);
            }
        }
        kesl::service::requestProcessStop();
        // Keeps a soft reset from running on into the reboot below.
        return;
    }
    LOG_WARN("OCPP 1.6: Executing Hard reset — rebooting OS");
    rebootForReset("OCPP 1.6");
}

}  // namespace kesl
