#pragma once

// The OCPP 1.6 service's kinds of entries in the station's session journal.

#include <cstdint>
#include <string>

namespace kesl::ocpp16_kinds {

// The kinds of the session journal's entries, each once a JSON file of ocpp/ of the same name.
// By connector: the open transaction's meterStart, report row and opening; "awaiting": the reports
// that wait for the ids of queued starts
inline constexpr const char* kMeterStarts = "transaction_meter_starts";
// By connector: true while it is to be inoperative
inline constexpr const char* kAvailability = "connector_availability";
// By connector: the charging report of an ended transaction whose charge went on, and the stop
// reason it is to say
inline constexpr const char* kReportStops = "report_stops";
// By connector: a start the central system refused under an id, whose report is still to be
// written with that id
inline constexpr const char* kRefusedReports = "refused_reports";
// Kept by earlier versions, now inputs of the log (logKeptInputs): by connector a start the
// service's stop kept from the stack while its charge ran (that charge's report row, the idTag and
// its source, the opening's time and meter), by "connector@start key" the id a queued
// StartTransaction was answered with, by report row a charge begun under an authorisation
// (connector, idTag and source, the connector's moment), each until the worker took it
inline constexpr const char* kCutStarts = "cut_starts";
inline constexpr const char* kAnsweredStarts = "answered_starts";
inline constexpr const char* kUntakenCharges = "untaken_charges";
// The one entry "": written by an earlier version's stop that left transactions open (now a
// Shutdown input of the log)
inline constexpr const char* kLeftOpen = "left_open";
// By "<kind>/<key>" of an ended charge's entry above, "input/<number>" of a logged input: its
// take-up is under way, and the greatest start key its connector knew before it queued the
// charge's start ("above")
inline constexpr const char* kTakingUp = "taking_up";
// What names a logged input among the take-up marks
inline std::string inputEntry(int64_t number) { return "input/" + std::to_string(number); }

}  // namespace kesl::ocpp16_kinds
