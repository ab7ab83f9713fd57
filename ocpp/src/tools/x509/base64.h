#ifndef OCPP_X509_BASE64_H
#define OCPP_X509_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ocpp::x509::base64 {

/** Standard base64 with "=" padding and no line breaks; empty for no data */
std::string encode(const void* data, size_t size);

/** Decodes standard padded base64; white space anywhere (line breaks of wrapped text
 *  included) is ignored; malformed text gives no bytes */
std::vector<uint8_t> decode(const std::string& text);

}  // namespace ocpp::x509::base64

#endif  // OCPP_X509_BASE64_H
