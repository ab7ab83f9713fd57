#pragma once

namespace kesl::service {

// How a part of the service (a soft reset, a protocol version switch) asks the process to end
// through its bounded stop: the process entry installs the hook, tests install their own.
using ProcessStopHook = void (*)();
void setProcessStopHook(ProcessStopHook hook);

// Calls the installed hook; false (with a warning) when none is installed.
bool requestProcessStop();

}  // namespace kesl::service
