// Tables of payloads and what the OCPP 2.0.1 converters make of them
#ifndef OCPP_TESTS_OCPP20_CHAIN_SUPPORT_H
#define OCPP_TESTS_OCPP20_CHAIN_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "ocpp20_records_support.h"

namespace chain20 {

namespace t = ocpp::types::ocpp20;
using records20::RecordOf;

inline const std::string TCV = "TypeConstraintViolation: ";
inline const std::string NOT_DATE = " parameter is not a valid date-time object";
inline const std::string NOT_ENUM = " parameter is not a valid enumeration value";
inline const std::string AT = R"("2024-01-31T12:34:56Z")";
inline const std::string TOKEN = R"({"idToken":"04A1","type":"ISO14443"})";
inline const std::string BAD_TOKEN = R"({"idToken":"04A1","type":"Badge"})";
inline const std::string KIND = "throws data_.f.flags & kIntFlag";

/** A text of n bytes whose last character, two bytes long, straddles a bound of n - 1 */
inline std::string straddling(std::size_t n) { return std::string(n - 2u, 'a') + "\xC3\xA9"; }

/** A payload and what reading it gives ("ok", "throws ...", or the code and message), then,
    when given, chosen fields of the record as read; or the text written back after reading */
struct Row {
    std::function<std::string()> run;
    std::string expected;
    std::string input;
};
template <typename C>
Row read(const std::string& input, const std::string& expected,
         std::function<std::string(const RecordOf<C>&)> fields = nullptr) {
    return {[input, fields] {
                RecordOf<C> record{};
                std::string result = records20::verdict(records20::read<C>(input, record));
                return fields ? result + " | " + fields(record) : result;
            },
            expected, input};
}
template <typename C>
Row back(const std::string& input, const std::string& expected) {
    return {[input] { return records20::roundTrip<C>(input); }, expected, input};
}
inline void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), row.expected) << row.input.substr(0, 300);
    }
}

inline std::string flag(bool set) { return set ? "set" : "unset"; }

inline const std::string PERIOD = R"({"startPeriod":0,"limit":16.5})";
inline std::string schedule(const std::string& start) {
    return R"({"id":1,)" + start + R"("chargingRateUnit":"A","chargingSchedulePeriod":[)" + PERIOD + "]}";
}
inline std::string profile(const std::string& valid_from) {
    return R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)" +
           valid_from + R"("chargingSchedule":[)" + schedule("") + "]}";
}

}  // namespace chain20

#endif  // OCPP_TESTS_OCPP20_CHAIN_SUPPORT_H
