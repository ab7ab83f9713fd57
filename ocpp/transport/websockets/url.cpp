#include "url.h"

#include <cerrno>
#include <cstdlib>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> at low optimisation levels
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace ocpp {
namespace websockets {

Url::Url() : m_url(), m_is_valid(false), m_protocol(), m_username(), m_password(), m_address(), m_port(0u), m_path() { }

Url::Url(const std::string& url) : Url()
{
    static const std::regex url_regex(
        "([a-z]+):\\/\\/(([a-zA-Z0-9_\\-.]+)(:(.+))?@)?(([a-z0-9.-]+)(:([0-9]+))?)(\\/.*)?",
        std::regex::ECMAScript);

    m_url = std::string(url.c_str());

    std::smatch match;
    if (!std::regex_match(m_url, match, url_regex))
    {
        return;
    }

    unsigned long port = 0;
    if (match[9].matched)
    {
        const std::string digits = match[9].str();
        errno                    = 0;
        port                     = std::strtoul(digits.c_str(), nullptr, 10);
        if ((errno == ERANGE) || (port < 1u) || (port > 65535u))
        {
            return;
        }
    }

    m_protocol = match[1].str();
    m_username = match[3].str();
    m_password = match[5].str();
    m_address  = match[7].str();
    m_port     = static_cast<std::uint32_t>(port);
    m_path     = match[10].str();
    m_is_valid = true;
}

std::string Url::encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string       encoded;
    encoded.reserve(text.size());
    for (char c : text)
    {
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

#pragma GCC diagnostic pop
