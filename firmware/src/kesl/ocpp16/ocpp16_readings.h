#pragma once

#include "drivers/energymeter/energymeter_types.h"
#include "kesl/cp/cp_records.h"

namespace kesl {

// The reading sources of an OCPP connector (numbered as GeneralCPManager::connectorMap()): the
// paired meter's reading (`hasMeter`) and the charge point's status (`hasStatus`). False when
// neither exists, for connector 0 and for a connector without a charge point.
bool resolveConnectorReading(unsigned int connector, zyl::driver::energymeter::Measurement& meter, bool& hasMeter,
                             cp::general::GeneralStatus& status, bool& hasStatus);

}  // namespace kesl
