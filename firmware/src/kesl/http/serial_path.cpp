#include "kesl/http/serial_path.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "zyl/fs.h"

namespace kesl::http {

namespace {

bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool ttyName(const std::string& path) {
    static const char* const kPrefixes[] = {"/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyAMA", "/dev/ttyS"};
    for (const char* prefix : kPrefixes) {
        const std::size_t length = std::strlen(prefix);
        if (path.compare(0, length, prefix) == 0 && allDigits(path.substr(length))) return true;
    }
    return false;
}

bool byIdName(const std::string& path) {
    static const std::string kPrefix = "/dev/serial/by-id/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const std::string name = path.substr(kPrefix.size());
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x21 || u > 0x7e) return false;
    }
    return true;
}

bool refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool checkSerialPath(const std::string& path, std::string* why) {
    if (!ttyName(path) && !byIdName(path)) {
        return refuse(why, "Serial port must be /dev/ttyUSB<N>, /dev/ttyACM<N>, /dev/ttyAMA<N>, /dev/ttyS<N> or "
                           "/dev/serial/by-id/<name>");
    }
    const std::string resolved = zyl::fs::rootPath(path).string();
    struct stat link {};
    if (::lstat(resolved.c_str(), &link) != 0) return true;  // not plugged in yet
    struct stat target {};
    if (::stat(resolved.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) {
        return refuse(why, "Serial port is not a character device");
    }
    return true;
}

}  // namespace kesl::http
