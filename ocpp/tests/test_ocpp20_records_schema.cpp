// The rows of every OCPP 2.0.1 record against the schema definition of the same name
#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/meter_value_converters.h"
#include "messages/ocpp20/monitoring_converters.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "messages/ocpp20/station_converters.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using ocpp::messages::rows::describe;
using ocpp::messages::rows::RowInfo;

namespace {

// Pairs the name of a schema definition with the rows of the record. The name is a string literal
// made by the macro below, so the pointer stays valid for the whole run.
struct Described {
    const char* name;
    std::vector<RowInfo> rows;
};

// One name yields both parts: RECORD(EVSEType) becomes Described{"EVSEType",
// describe(EVSETypeRows::rows())}. The type must therefore be spelled as in the schema and have a
// matching Rows type. The word Type is not added by the macro, because AuthorizationData does
// without it.
#define RECORD(X) \
    Described { #X, describe(X##Rows::rows()) }

// The list is kept by hand, so a new record is compared only once it has been added here.
TEST(Ocpp20Records, RowsMatchTheSchemaDefinitions) {
    const std::vector<Described> records{
        RECORD(CustomDataType),
        RECORD(StatusInfoType),
        RECORD(EVSEType),
        RECORD(ComponentType),
        RECORD(VariableType),
        RECORD(ComponentVariableType),
        RECORD(VariableAttributeType),
        RECORD(VariableCharacteristicsType),
        RECORD(ReportDataType),
        RECORD(GetVariableDataType),
        RECORD(GetVariableResultType),
        RECORD(SetVariableDataType),
        RECORD(SetVariableResultType),
        RECORD(VariableMonitoringType),
        RECORD(MonitoringDataType),
        RECORD(SetMonitoringDataType),
        RECORD(SetMonitoringResultType),
        RECORD(ClearMonitoringResultType),
        RECORD(EventDataType),
        RECORD(ChargingProfileType),
        RECORD(ChargingScheduleType),
        RECORD(ChargingSchedulePeriodType),
        RECORD(ChargingProfileCriterionType),
        RECORD(ClearChargingProfileType),
        RECORD(CompositeScheduleType),
        RECORD(ChargingLimitType),
        RECORD(SalesTariffType),
        RECORD(SalesTariffEntryType),
        RECORD(RelativeTimeIntervalType),
        RECORD(ConsumptionCostType),
        RECORD(CostType),
        RECORD(ChargingNeedsType),
        RECORD(ACChargingParametersType),
        RECORD(DCChargingParametersType),
        RECORD(NetworkConnectionProfileType),
        RECORD(APNType),
        RECORD(VPNType),
        RECORD(ChargingStationType),
        RECORD(ModemType),
        RECORD(FirmwareType),
        RECORD(LogParametersType),
        RECORD(AdditionalInfoType),
        RECORD(IdTokenType),
        RECORD(MessageContentType),
        RECORD(MessageInfoType),
        RECORD(IdTokenInfoType),
        RECORD(AuthorizationData),
        RECORD(SignedMeterValueType),
        RECORD(UnitOfMeasureType),
        RECORD(SampledValueType),
        RECORD(MeterValueType),
        RECORD(TransactionType),
        RECORD(CertificateHashDataType),
        RECORD(OCSPRequestDataType),
        RECORD(CertificateHashDataChainType),
    };
    std::vector<std::string> faults;
    // Faults are gathered over the whole list and checked once at the end, so a single run shows
    // the mismatches of all records and not just the first.
    for (const Described& record : records) {
        for (const std::string& fault : records20::Schemas::get().compare(record.name, record.rows)) {
            faults.push_back(fault);
        }
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

    // The comparison sees a kind, a bound, a presence and a member that differ
    const std::vector<std::string> seen =
        records20::Schemas::get().compare("StatusInfoType", describe(EVSETypeRows::rows()));
    // EVSE rows are held against the status info definition on purpose. Rows without a schema
    // member come first and schema members without a row follow. customData exists on both sides
    // and yields no fault, which is why four are expected.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "StatusInfoType.id: not in the schema", "StatusInfoType.connectorId: not in the schema",
                  "StatusInfoType.reasonCode: no row", "StatusInfoType.additionalInfo: no row"}));
    // A copy whose positions follow the row order: 0 is customData, 1 reasonCode, 2
    // additionalInfo. If that order changes, the edits below hit other rows.
    std::vector<RowInfo> altered = describe(StatusInfoTypeRows::rows());
    // The bound of reasonCode is 20, so 21 is off by one and must already count as a difference.
    altered[1].bound = 21u;
    altered[2].required = true;
    altered[0].kind = "array:object";
    // The three edits touch three different rows, one fault each. An empty result in the main
    // check thus means agreement, and not a comparison that notices nothing.
    EXPECT_EQ(records20::Schemas::get().compare("StatusInfoType", altered).size(), 3u);
}

}  // namespace
