/*
 * Small helpers over OpenSSL and POSIX file calls: they move text in and out of memory BIOs, name
 * NIDs, print bytes as hexadecimal, pick a digest and load files. They keep no state; a failure
 * shows as a null pointer, an empty string or false.
 */
#include "tools/x509/openssl_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ocpp::x509::detail {

BioPtr memoryBio(const std::string& text) {
    // The BIO length is an int, and a negative one would make OpenSSL search for a terminating
    // null. The BIO reads the text in place, so the text must outlive it.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        return BioPtr();
    }
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioToString(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if ((data == nullptr) || (size <= 0)) {
        return std::string();
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string shortName(int nid) {
    const char* name = OBJ_nid2sn(nid);
    return name ? std::string(name) : std::string();
}

std::string longName(int nid) {
    const char* name = OBJ_nid2ln(nid);
    return name ? std::string(name) : std::string();
}

std::string toHex(const uint8_t* data, size_t size, const char* separator) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        // Bytes 0x0A and 0xFF with separator ":" give "0a:ff".
        if ((i != 0) && separator) {
            text += separator;
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

const EVP_MD* sha2Digest(int type) {
    switch (type) {
        case 0:
            return EVP_sha256();
        case 1:
            return EVP_sha384();
        default:
            return EVP_sha512();
    }
}

bool readWholeFile(const std::filesystem::path& path, std::string& contents) {
    contents.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = (::fstat(fd, &st) == 0) && S_ISREG(st.st_mode);
    if (ok) {
        // The size only guides the allocation; reading runs to end of file, so 5000 bytes arrive
        // as 4096, then 904, then 0.
        contents.reserve(static_cast<size_t>(st.st_size));
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                contents.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) {
        contents.clear();
    }
    return ok;
}

}  // namespace ocpp::x509::detail
