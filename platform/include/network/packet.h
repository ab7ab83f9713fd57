#pragma once

#include <cstring>
#include <vector>

#include "zyl/endian.h"

namespace zyl {
namespace network {

// Growing byte vector; values are appended in the byte order E.
template <zyl::EndianE E>
class Packet : public std::vector<unsigned char> {
public:
    Packet& operator<<=(unsigned short value) { return _append(value); }
    Packet& operator<<=(unsigned int value) { return _append(value); }

private:
    template <typename T>
    Packet& _append(T value) {
        const T ordered = zyl::Endian::hostSync<T>(E, value);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &ordered, sizeof(T));
        insert(end(), bytes, bytes + sizeof(T));
        return *this;
    }
};

}  // namespace network
}  // namespace zyl
