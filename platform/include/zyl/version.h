#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "zyl/string.h"
#include "zyl/string_conv.h"

// glibc's <sys/sysmacros.h> defines function-like major()/minor() macros.
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

namespace zyl {

// Three-part version number: major.minor.revision.
class Version {
public:
    Version() = default;
    Version(uint32_t major, uint32_t minor, uint32_t revision)
        : m_major(major), m_minor(minor), m_revision(revision) {}
    // Parses text; on failure logs "Failed to parse version string" and stays 0.0.0.
    explicit Version(const zyl::String& text);

    uint32_t major() const { return m_major; }
    uint32_t minor() const { return m_minor; }
    uint32_t revision() const { return m_revision; }
    uint32_t& major() { return m_major; }
    uint32_t& minor() { return m_minor; }
    uint32_t& revision() { return m_revision; }

    // One to three numbers joined by dots; missing parts are 0, bytes after the revision
    // are ignored. The fields change only on success.
    bool parse(const zyl::String& text);
    zyl::String toString() const;

    bool operator==(const Version& o) const {
        return m_major == o.m_major && m_minor == o.m_minor && m_revision == o.m_revision;
    }
    bool operator!=(const Version& o) const { return !(*this == o); }
    bool operator<(const Version& o) const {
        if (m_major != o.m_major) return m_major < o.m_major;
        if (m_minor != o.m_minor) return m_minor < o.m_minor;
        return m_revision < o.m_revision;
    }
    bool operator>(const Version& o) const { return o < *this; }
    bool operator<=(const Version& o) const { return *this < o || *this == o; }
    bool operator>=(const Version& o) const { return *this > o || *this == o; }

private:
    uint32_t m_major = 1;
    uint32_t m_minor = 0;
    uint32_t m_revision = 0;
};

}  // namespace zyl

namespace zyl::string {
template <>
zyl::String toString<zyl::Version>(const zyl::Version& value);
}  // namespace zyl::string

template <>
struct fmt::formatter<zyl::Version> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const zyl::Version& v, FormatContext& ctx) const {
        const zyl::String text = v.toString();
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.c_str(), text.length()), ctx);
    }
};
