#include "zyl/version.h"

#include "log/logging.h"

namespace zyl {

Version::Version(const zyl::String& text) : m_major(0), m_minor(0), m_revision(0) {
    if (!parse(text)) LOG_ERROR("Failed to parse version string");
}

bool Version::parse(const zyl::String& text) {
    // Only the consumed count decides; the range flag is ignored on purpose.
    bool ok = false;
    size_t used = 0;
    const uint32_t major = string::stringTo<unsigned int>(0, text, ok, used);
    if (used == 0) {
        LOG_ERROR("Failed to parse major version");
        return false;
    }
    size_t p = used;
    if (p >= text.length()) {
        m_major = major;
        m_minor = 0;
        m_revision = 0;
        return true;
    }
    if (text[p] != '.') {
        LOG_ERROR("Unexpected character at offset {}", p);
        return false;
    }

    const uint32_t minor = string::stringTo<unsigned int>(p + 1, text, ok, used);
    if (used == 0) {
        LOG_ERROR("Failed to parse minor version");
        return false;
    }
    const size_t q = p + 1 + used;
    if (q >= text.length()) {
        m_major = major;
        m_minor = minor;
        m_revision = 0;
        return true;
    }
    if (text[q] != '.') {
        LOG_ERROR("Unexpected character at offset {}", q);
        return false;
    }

    const uint32_t revision = string::stringTo<unsigned int>(q + 1, text, ok, used);
    if (used == 0) {
        LOG_ERROR("Failed to parse revision version");
        return false;
    }
    m_major = major;
    m_minor = minor;
    m_revision = revision;
    return true;
}

zyl::String Version::toString() const {
    zyl::String text = string::toString<unsigned int>(m_major);
    text.append('.');
    text.append(string::toString<unsigned int>(m_minor));
    text.append('.');
    text.append(string::toString<unsigned int>(m_revision));
    return text;
}

}  // namespace zyl

namespace zyl::string {

template <>
zyl::String toString<zyl::Version>(const zyl::Version& value) {
    return value.toString();
}

}  // namespace zyl::string
