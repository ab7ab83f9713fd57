/*
 * Splits a URL into its parts with index positions over one text, and percent-encodes text. The
 * parsing constructor measures the scheme, tries the possible splits of user information, and lets
 * scanTail() judge whether the rest is a host with optional port and path. Parts are copied to the
 * members after the checks have passed, so a rejected text leaves them empty, the port 0 and the
 * valid flag false.
 */
#include "url.h"

#include <cerrno>
#include <cstdlib>

namespace ocpp {
namespace websockets {

namespace {

/*
 * Scanner of scheme://[user[:password]@]host[:port][/path], the whole text. Where several
 * splits fit, the password reaches the last "@" after which the rest still fits. Password
 * and path hold any byte but CR and LF. Linear in the text's length, without recursion.
 */

bool isLower(char c) { return (c >= 'a') && (c <= 'z'); }
bool isDigit(char c) { return (c >= '0') && (c <= '9'); }
bool isHostChar(char c) { return isLower(c) || isDigit(c) || (c == '.') || (c == '-'); }
// Unlike a host, a user name may hold upper-case letters and "_": "CP_1" is a user but not a host.
bool isUserChar(char c)
{
    return isLower(c) || ((c >= 'A') && (c <= 'Z')) || isDigit(c) || (c == '_') || (c == '-') || (c == '.');
}

// Returns the index of the first character that fails the test, or the text's size. A result equal
// to pos means an empty run.
template <typename Pred>
std::size_t runEnd(const std::string& text, std::size_t pos, Pred pred)
{
    while ((pos < text.size()) && pred(text[pos]))
    {
        ++pos;
    }
    return pos;
}

/** @brief Bounds of host[:port][/path] */
struct Tail
{
    std::size_t host_end;
    std::size_t port_begin; // npos without port
    std::size_t port_end;
    std::size_t path_begin; // npos without path
};

/** @brief Whether text[pos..] is host[:port][/path]; no CR or LF after last_break */
bool scanTail(const std::string& text, std::size_t pos, std::size_t last_break, Tail& tail)
{
    const std::size_t host_end = runEnd(text, pos, isHostChar);
    if (host_end == pos)
    {
        return false;
    }
    tail            = Tail{host_end, std::string::npos, host_end, std::string::npos};
    std::size_t end = host_end;
    if ((end < text.size()) && (text[end] == ':'))
    {
        // A colon needs at least one digit behind it; the numeric range is checked later by the
        // constructor.
        const std::size_t port_end = runEnd(text, end + 1u, isDigit);
        if (port_end == end + 1u)
        {
            return false;
        }
        tail.port_begin = end + 1u;
        tail.port_end   = port_end;
        end             = port_end;
    }
    if (end == text.size())
    {
        return true;
    }
    // The path runs to the end of the text, so knowing the last CR or LF is enough: if it lies
    // behind the "/", the path contains it.
    if ((text[end] != '/') || ((last_break != std::string::npos) && (last_break > end)))
    {
        return false;
    }
    tail.path_begin = end;
    return true;
}

} // namespace

Url::Url() : m_url(), m_is_valid(false), m_protocol(), m_username(), m_password(), m_address(), m_port(0u), m_path() { }

Url::Url(const std::string& url) : Url()
{
    m_url                       = std::string(url.c_str());
    const std::string& text     = m_url;
    const std::size_t  npos     = std::string::npos;
    const std::size_t  last_brk = text.find_last_of("\r\n");

    const std::size_t scheme_end = runEnd(text, 0u, isLower);
    if ((scheme_end == 0u) || (text.compare(scheme_end, 3u, "://") != 0))
    {
        return;
    }
    const std::size_t authority = scheme_end + 3u;

    // User information first, the longest password first, then without any
    std::size_t user_end = npos;
    std::size_t pass_end = npos;
    std::size_t host_pos = authority;
    Tail        tail{};
    bool        found    = false;
    const std::size_t user_stop = runEnd(text, authority, isUserChar);
    if ((user_stop > authority) && (user_stop < text.size()))
    {
        if (text[user_stop] == ':')
        {
            const std::size_t first_brk = text.find_first_of("\r\n", user_stop + 1u);
            std::size_t       at        = text.rfind('@');
            while (!found && (at != npos) && (at > user_stop + 1u))
            {
                if (((first_brk == npos) || (at < first_brk)) && scanTail(text, at + 1u, last_brk, tail))
                {
                    found    = true;
                    user_end = user_stop;
                    pass_end = at;
                    host_pos = at + 1u;
                }
                else
                {
                    at = text.rfind('@', at - 1u);
                }
            }
        }
        else if ((text[user_stop] == '@') && scanTail(text, user_stop + 1u, last_brk, tail))
        {
            found    = true;
            user_end = user_stop;
            host_pos = user_stop + 1u;
        }
    }
    if (!found && !scanTail(text, authority, last_brk, tail))
    {
        return;
    }

    unsigned long port = 0;
    if (tail.port_begin != npos)
    {
        const std::string digits = text.substr(tail.port_begin, tail.port_end - tail.port_begin);
        // strtoul() sets errno on overflow but does not reset it, so an old ERANGE would reject a
        // good port. Port 0 is refused, which keeps 0 free to mean absent.
        errno                    = 0;
        port                     = std::strtoul(digits.c_str(), nullptr, 10);
        if ((errno == ERANGE) || (port < 1u) || (port > 65535u))
        {
            return;
        }
    }

    m_protocol = text.substr(0u, scheme_end);
    if (user_end != npos)
    {
        m_username = text.substr(authority, user_end - authority);
        if (pass_end != npos)
        {
            m_password = text.substr(user_end + 1u, pass_end - user_end - 1u);
        }
    }
    m_address  = text.substr(host_pos, tail.host_end - host_pos);
    m_port     = static_cast<std::uint32_t>(port);
    m_path     = (tail.path_begin != npos) ? text.substr(tail.path_begin) : std::string();
    m_is_valid = true;
}

std::string Url::encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string       encoded;
    encoded.reserve(text.size());
    for (char c : text)
    {
        // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xE9 becomes "%E9" from
        // entries 14 and 9.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (((byte >= 'A') && (byte <= 'Z')) || ((byte >= 'a') && (byte <= 'z')) || ((byte >= '0') && (byte <= '9')) ||
            (byte == '-') || (byte == '.') || (byte == '_') || (byte == '~'))
        {
            encoded.push_back(c);
        }
        else
        {
            encoded.push_back('%');
            encoded.push_back(hex[byte >> 4u]);
            encoded.push_back(hex[byte & 0x0Fu]);
        }
    }
    return encoded;
}

} // namespace websockets
} // namespace ocpp

