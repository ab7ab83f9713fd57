#pragma once

#include <cstdint>

namespace kesl {

// The sunrise and sunset times last fetched for the station's location.
struct SunsetData {
    uint64_t last_fetch_time = 0;
    uint64_t last_success_time = 0;
    double location_lat = 0.0;  // degrees
    double location_lng = 0.0;  // degrees
    int32_t sunrise_hour = 6;
    int32_t sunrise_minute = 0;
    int32_t sunset_hour = 20;
    int32_t sunset_minute = 0;
    bool valid = false;  // set when the stored row was read
};

}  // namespace kesl
