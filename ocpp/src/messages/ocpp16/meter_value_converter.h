/*
 * Describes the JSON form of an OCPP 1.6 meter value as one table: a timestamp and a list of
 * sampled values, each a nested record. RecordConverter receives the class as its own template
 * argument, which gives it access to the table at compile time.
 */
#ifndef OCPP_MESSAGES_OCPP16_METERVALUECONVERTER_H
#define OCPP_MESSAGES_OCPP16_METERVALUECONVERTER_H

#include "messages/record_converter.h"
#include "ocpp16/meter_value.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

class MeterValueConverter : public RecordConverter<ocpp::types::ocpp16::MeterValue, MeterValueConverter> {
public:
    // Before :: the compiler looks only for namespaces and types, so rows::record is not hidden by
    // this function of the same name.
    static auto rows() {
        using R = ocpp::types::ocpp16::MeterValue;
        using S = ocpp::types::ocpp16::SampledValue;
        using namespace ocpp::types::ocpp16;
        // The inner rows point at members of S, not of R, because they describe one element of the
        // list.
        return rows::record(
            rows::field("timestamp", &R::timestamp),
            rows::list("sampledValue", &R::sampledValue,
                       rows::record(rows::field("value", &S::value),
                                    rows::enumeration("context", &S::context, ReadingContextHelper),
                                    rows::enumeration("format", &S::format, ValueFormatHelper),
                                    rows::enumeration("measurand", &S::measurand, MeasurandHelper),
                                    rows::enumeration("phase", &S::phase, PhaseHelper),
                                    rows::enumeration("location", &S::location, LocationHelper),
                                    rows::enumeration("unit", &S::unit, UnitOfMeasureHelper))));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_METERVALUECONVERTER_H
