#include "support/cloud_fixtures.h"

#include <algorithm>

namespace testsupport {

std::vector<uint8_t> cloudFrame(kesl::ws::WSMessageHeader header, const std::string& payload) {
    header.chunkLength = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out(kesl::ws::HEADER_SIZE + payload.size());
    kesl::ws::util::serializeHeader(header, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kesl::ws::HEADER_SIZE);
    return out;
}

size_t PatternSource::read(uint8_t* buffer, size_t n) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, m_size - std::min(m_position, m_size)));
    for (size_t i = 0; i < count; ++i) buffer[i] = at(m_position + i);
    m_position += count;
    return count;
}

}  // namespace testsupport
