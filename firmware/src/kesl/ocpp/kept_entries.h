#pragma once

// The entries of the small JSON files the OCPP services keep in the station's ocpp/ folder, as a
// restart reads them back. Pure: a file's parsed document in, its entries out, with no file,
// stack or log. Every number, a value or a key, goes through the checked readers of
// config_safe_load.h: one outside its target's range, written with a fraction where an integer
// belongs, or of another type leaves its entry out, and that entry alone; nothing is taken
// wrapped or cut. The files' formats are their writers' (ocpp16_transactions.cpp,
// ocpp201_transactions.cpp).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "kesl/cp/cp_common.h"

namespace kesl::kept_entries {

// What a file kept by key gives: the entries that read, in the document's order, and the keys of
// those that do not, for the reader's log. A document that is no object gives neither.
template <typename Entry>
struct Entries {
    std::vector<Entry> taken;
    std::vector<std::string> dropped;
};

// OCPP 1.6, untaken_charges.json, by report row: a charge begun under an authorisation, from its
// event's arrival until the worker took it.
//   {"<row>": {"connector": 1, "idTag": "...", "source": "rfid", "opened": <UTC ms>,
//              "meter": <Wh>, "fraction": <the register beyond meter>}}
struct Ocpp16UntakenCharge {
    unsigned long row = 0;  // > 0
    unsigned int connector = 0;
    std::string idTag;
    std::string source;  // as written; the service reads it as an AuthorizedByE
    int64_t opened = 0;
    int32_t meter = 0;
    float fraction = 0.0f;  // [0, 1)
};
Entries<Ocpp16UntakenCharge> readOcpp16UntakenCharges(const nlohmann::json& kept);

// OCPP 1.6, report_stops.json: one connector's entry {"row": <report row>, "reason": "..."}, the
// charging report of an ended transaction whose charge went on and the stop reason it is to say.
// False when it does not read (the row 0, the reason none known).
struct Ocpp16ReportStop {
    unsigned long row = 0;                                              // > 0
    cp::common::StopReasonE reason = cp::common::StopReasonE::unknown;  // never unknown
};
bool readOcpp16ReportStop(const nlohmann::json& entry, Ocpp16ReportStop& out);

// OCPP 1.6, refused_reports.json: one connector's entry, a start the central system refused under
// an id whose report is still to be written with that id:
//   {"id": <transaction id>, "idTag": "...", "source": "...", "opened": <UTC ms>,
//    "second": <the start's second>, "meter": <Wh>}
// False when it does not read.
struct Ocpp16RefusedReport {
    int32_t id = 0;  // > 0
    std::string idTag;
    std::string source;
    int64_t opened = 0;
    int64_t second = 0;
    int32_t meter = 0;
};
bool readOcpp16RefusedReport(const nlohmann::json& entry, Ocpp16RefusedReport& out);

// OCPP 2.0.1, ocpp201-untaken-charges.json, by report row: as the 1.6 file, by EVSE.
//   {"<row>": {"evse": 1, "idTag": "...", "source": "...", "opened": <UTC ms>, "meter": <Wh>,
//              "fraction": <the register beyond meter>}}
struct Ocpp201UntakenCharge {
    unsigned long row = 0;  // > 0
    int32_t evseId = 0;
    std::string idTag;
    std::string source;
    int64_t opened = 0;
    int32_t meter = 0;
    float fraction = 0.0f;  // [0, 1)
};
Entries<Ocpp201UntakenCharge> readOcpp201UntakenCharges(const nlohmann::json& kept);

// OCPP 2.0.1, ocpp201-untaken-ends.json, by EVSE: the end of its session, from its event's arrival
// until the worker took it.
//   {"<evse>": {"reason": "...", "at": <UTC ms>, "meter": <Wh>, "fraction": <beyond meter>}}
struct Ocpp201UntakenEnd {
    int32_t evseId = 0;                                                 // > 0
    cp::common::StopReasonE reason = cp::common::StopReasonE::unknown;  // never unknown
    int64_t at = 0;
    int32_t meter = 0;
    float fraction = 0.0f;  // [0, 1)
};
Entries<Ocpp201UntakenEnd> readOcpp201UntakenEnds(const nlohmann::json& kept);

}  // namespace kesl::kept_entries
