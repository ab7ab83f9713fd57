#ifndef OCPP_WEBSOCKETS_URL_H
#define OCPP_WEBSOCKETS_URL_H

#include <cstdint>
#include <string>

namespace ocpp {
namespace websockets {

/** @brief URL of the form protocol://[user[:password]@]address[:port][/path] */
class Url
{
  public:
    /** @brief Empty, not valid */
    Url();
    /** @brief Parses the text up to its first NUL; never fails, sets the valid flag */
    explicit Url(const std::string& url);

    bool               isValid() const { return m_is_valid; }
    const std::string& protocol() const { return m_protocol; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    const std::string& address() const { return m_address; }
    /** @brief Port, 0 when absent */
    std::uint32_t      port() const { return m_port; }
    /** @brief Path from the first "/" after the address, empty when absent */
    const std::string& path() const { return m_path; }

    /** @brief Percent-encodes every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" */
    static std::string encode(const std::string& text);

  private:
    std::string   m_url;
    bool          m_is_valid;
    std::string   m_protocol;
    std::string   m_username;
    std::string   m_password;
    std::string   m_address;
    std::uint32_t m_port;
    std::string   m_path;
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_URL_H
