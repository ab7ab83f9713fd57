#ifndef OCPP_TYPES_DATETIME_H
#define OCPP_TYPES_DATETIME_H

#include <ctime>
#include <string>

namespace ocpp {
namespace types {

/** @brief Point in time in whole seconds since 1970-01-01T00:00:00Z */
class DateTime {
public:
    DateTime() : m_timestamp(0) {}
    explicit DateTime(std::time_t timestamp) : m_timestamp(timestamp) {}

    /** @brief Current wall-clock time, fraction dropped */
    static DateTime now();

    /** @brief Text in UTC: "%Y-%m-%dT%TZ" */
    std::string str() const;

    /**
     * @brief Reads "YYYY-MM-DDThh:mm:ss", optionally followed by a fraction of a second (dropped)
     *        and by "Z" or a numeric UTC offset ("+hh:mm", "+hhmm", "+hh" or '-'), which is applied
     * @return false when the text is not such a date-time; the held time is then unchanged
     */
    bool assign(const std::string& text);
    /** @brief assign() of a NUL-terminated text */
    bool assign(const char* text);

    std::time_t timestamp() const { return m_timestamp; }

    bool operator==(const DateTime& other) const { return m_timestamp == other.m_timestamp; }
    bool operator!=(const DateTime& other) const { return m_timestamp != other.m_timestamp; }
    bool operator<(const DateTime& other) const { return m_timestamp < other.m_timestamp; }
    bool operator<=(const DateTime& other) const { return m_timestamp <= other.m_timestamp; }
    bool operator>(const DateTime& other) const { return m_timestamp > other.m_timestamp; }
    bool operator>=(const DateTime& other) const { return m_timestamp >= other.m_timestamp; }

private:
    std::time_t m_timestamp;
};

}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_DATETIME_H
