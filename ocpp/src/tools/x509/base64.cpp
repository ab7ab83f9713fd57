#include "tools/x509/base64.h"

#include <algorithm>

#include "tools/x509/openssl_utils.h"

namespace ocpp::x509::base64 {

namespace {

bool isBase64Char(unsigned char c) {
    return ((c >= 'A') && (c <= 'Z')) || ((c >= 'a') && (c <= 'z')) || ((c >= '0') && (c <= '9')) ||
           (c == '+') || (c == '/');
}

bool isSpace(unsigned char c) {
    return (c == ' ') || (c == '\t') || (c == '\n') || (c == '\r') || (c == '\v') || (c == '\f');
}

// Largest input piece handed to OpenSSL at once: a multiple of 3 (encode) and of 4 (decode)
constexpr size_t CHUNK = 3u * 4u * 1024u * 1024u;

}  // namespace

std::string encode(const void* data, size_t size) {
    if ((data == nullptr) || (size == 0)) {
        return std::string();
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(((size + 2u) / 3u) * 4u);
    std::string piece;
    for (size_t offset = 0; offset < size; offset += CHUNK) {
        size_t n = std::min(CHUNK, size - offset);
        // four characters per started group of three bytes, plus the terminating NUL
        piece.resize(((n + 2u) / 3u) * 4u + 1u);
        int len =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&piece[0]), bytes + offset, static_cast<int>(n));
        if (len < 0) {
            return std::string();
        }
        text.append(piece.data(), static_cast<size_t>(len));
    }
    return text;
}

std::vector<uint8_t> decode(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    for (unsigned char c : text) {
        if (!isSpace(c)) {
            compact += static_cast<char>(c);
        }
    }
    if (compact.empty() || ((compact.size() % 4u) != 0)) {
        return std::vector<uint8_t>();
    }

    // Padding: at most two "=" and only at the very end
    size_t padding = 0;
    while ((padding < 2u) && (compact[compact.size() - 1u - padding] == '=')) {
        padding++;
    }
    for (size_t i = 0; i < compact.size() - padding; i++) {
        if (!isBase64Char(static_cast<unsigned char>(compact[i]))) {
            return std::vector<uint8_t>();
        }
    }

    std::vector<uint8_t> bytes((compact.size() / 4u) * 3u);
    for (size_t offset = 0; offset < compact.size(); offset += CHUNK) {
        size_t n = std::min(CHUNK, compact.size() - offset);
        int len = EVP_DecodeBlock(bytes.data() + (offset / 4u) * 3u,
                                  reinterpret_cast<const unsigned char*>(compact.data() + offset),
                                  static_cast<int>(n));
        if ((len < 0) || (static_cast<size_t>(len) != (n / 4u) * 3u)) {
            return std::vector<uint8_t>();
        }
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace ocpp::x509::base64
