#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zyl {

enum class EndianE : uint32_t {
    Little = 0,  // least significant byte first
    Big = 1,     // most significant byte first
};

class Endian {
public:
    // Byte order of this machine; set before main.
    static EndianE m_host;

    // The value with its bytes reversed (floats by bit pattern, without conversion).
    template <typename T>
    static T swap(T value) {
        static_assert(std::is_arithmetic_v<T>, "Endian::swap needs an arithmetic type");
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char b = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = b;
        }
        T result;
        std::memcpy(&result, bytes, sizeof(T));
        return result;
    }

    // Converts between host order and the given order (the same call serves both ways).
    template <typename T>
    static T hostSync(EndianE order, T value) {
        return order == m_host ? value : swap<T>(value);
    }
};

}  // namespace zyl
