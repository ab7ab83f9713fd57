// Protocol certificate uploads and deletes, and the command runner of the diagnostics.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kesl/http/http_service_impl.h"
#include "log/logging.h"
#include "tools/x509/certificate.h"
#include "tools/x509/private_key.h"
#include "zyl/command.h"

namespace kesl::http {

namespace fs = std::filesystem;
using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

constexpr const char* kCertDir = "./certs/protocols";
constexpr size_t kCertFileMax = 64 * 1024;
constexpr unsigned kCommandTimeoutMs = 30000;
constexpr const char* kInvalidType = "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'";
constexpr const char* kInvalidVersion = "Invalid OCPP version. Must be '16' or '20'";

// The section key of a certificate kind; null for any other text.
const char* kindKey(const std::string& type) {
    if (type == "ca") return "ca_cert";
    if (type == "client_cert") return "client_cert";
    if (type == "client_key") return "client_key";
    return nullptr;
}

void reply(httplib::Response& res, int status, bool success, const std::string& message,
           const std::string& path = std::string()) {
    json body{{"success", success}, {"message", message}};
    if (!path.empty()) body["path"] = path;
    writeJson(res, body, status);
}

// A multipart text field, or a request parameter of that name.
std::string field(const httplib::Request& req, const char* name) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    return req.get_param_value(name);
}

// Why the content cannot be stored as this kind; empty when it can.
std::string contentFault(const std::string& type, const std::string& content) {
    if (type == "client_key") {
        // An encrypted key does not load without its passphrase, which the station never has.
        const bool pem = content.find("-----BEGIN") != std::string::npos;
        if (!pem || !ocpp::x509::PrivateKey(content, std::string()).isValid()) return "Invalid private key file";
        return std::string();
    }
    const bool pem = content.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
    if (!pem || !ocpp::x509::Certificate(content).isValid()) return "Invalid certificate file";
    return std::string();
}

// Writes the file through a new temporary file beside it, then moves it into place.
bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    std::random_device random;
    const std::string temp = fmt::format("{}.tmp{:08x}", path, random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        LOG_ERROR("Cannot create {}: {}", temp, std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        LOG_ERROR("Cannot write {}: {}", path, std::strerror(errno));
        ::unlink(temp.c_str());
    }
    return ok;
}

// The shared steps of both uploads once the request names a valid kind.
void storeUpload(const httplib::Request& req, httplib::Response& res, const zyl::String& protocol,
                 const zyl::String& variant, const std::string& type) {
    const std::string& content = req.get_file_value("cert").content;
    if (content.size() > kCertFileMax) {
        reply(res, 400, false, fmt::format("Certificate file too large (at most {} bytes)", kCertFileMax));
        return;
    }
    if (const std::string fault = contentFault(type, content); !fault.empty()) {
        reply(res, 400, false, fault);
        return;
    }
    if (!Impl::ensureCertDirExists()) {
        reply(res, 500, false, "Failed to create certificate directory");
        return;
    }
    const std::string path = Impl::getCertFilePath(protocol, variant, type.c_str()).c_str();
    if (!writeFileAtomically(path, content, type == "client_key" ? 0600 : 0644)) {
        reply(res, 500, false, "Failed to save certificate file");
        return;
    }
    json doc = Impl::loadProtocolsConfig();
    if (variant.empty()) {
        doc[protocol.c_str()][kindKey(type)] = path;
    } else {
        doc["ocpp"][std::string("ocpp") + variant.c_str()][kindKey(type)] = path;
    }
    Impl::saveProtocolsConfig(doc);
    reply(res, 200, true, "Certificate uploaded successfully", path);
}

void removeCert(const zyl::String& protocol, const zyl::String& variant, const std::string& type) {
    const fs::path path = Impl::getCertFilePath(protocol, variant, type.c_str()).c_str();
    if (fs::exists(fs::symlink_status(path))) fs::remove(path);
    json doc = Impl::loadProtocolsConfig();
    if (variant.empty()) {
        doc[protocol.c_str()][kindKey(type)] = "";
    } else {
        doc["ocpp"][std::string("ocpp") + variant.c_str()][kindKey(type)] = "";
    }
    Impl::saveProtocolsConfig(doc);
}

}  // namespace

zyl::String Impl::getCertFilePath(const zyl::String& protocol, const zyl::String& variant, const zyl::String& type) {
    std::string path = std::string(kCertDir) + "/" + protocol.c_str();
    if (!variant.empty()) path += variant.c_str();
    path += std::string("_") + type.c_str() + ".pem";
    return path.c_str();
}

bool Impl::ensureCertDirExists() {
    std::error_code ec;
    if (fs::is_directory(kCertDir, ec)) return true;
    fs::create_directories(kCertDir, ec);
    if (ec || !fs::is_directory(kCertDir)) {
        LOG_ERROR("Failed to create certificate directory: {}", kCertDir);
        return false;
    }
    // The folder holds private keys.
    fs::permissions(kCertDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return true;
}

void Impl::handleMqttCertUpload(const Request& req, Response& res) {
    printRequest(req);
    try {
        if (!req.has_file("cert")) {
            reply(res, 400, false, "No certificate file provided");
        } else if (const std::string type = field(req, "type"); kindKey(type) == nullptr) {
            reply(res, 400, false, kInvalidType);
        } else {
            storeUpload(req, res, "mqtt", "", type);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error uploading MQTT certificate: {}", e.what());
        reply(res, 500, false, "Failed to upload certificate");
    }
    printRequestEnd(req);
}

void Impl::handleOcppCertUpload(const Request& req, Response& res) {
    printRequest(req);
    try {
        const std::string version = field(req, "version");
        const std::string type = field(req, "type");
        if (!req.has_file("cert")) {
            reply(res, 400, false, "No certificate file provided");
        } else if (version != "16" && version != "20") {
            reply(res, 400, false, kInvalidVersion);
        } else if (kindKey(type) == nullptr) {
            reply(res, 400, false, kInvalidType);
        } else {
            storeUpload(req, res, "ocpp", version.c_str(), type);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error uploading OCPP certificate: {}", e.what());
        reply(res, 500, false, "Failed to upload certificate");
    }
    printRequestEnd(req);
}

void Impl::handleMqttCertDelete(const Request& req, Response& res) {
    printRequest(req);
    try {
        const std::string type = field(req, "type");
        if (kindKey(type) == nullptr) {
            reply(res, 400, false, kInvalidType);
        } else {
            removeCert("mqtt", "", type);
            reply(res, 200, true, "Certificate deleted successfully");
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error deleting MQTT certificate: {}", e.what());
        reply(res, 500, false, "Failed to delete certificate");
    }
    printRequestEnd(req);
}

void Impl::handleOcppCertDelete(const Request& req, Response& res) {
    printRequest(req);
    try {
        const std::string version = field(req, "version");
        const std::string type = field(req, "type");
        if (version != "16" && version != "20") {
            reply(res, 400, false, kInvalidVersion);
        } else if (kindKey(type) == nullptr) {
            reply(res, 400, false, kInvalidType);
        } else {
            removeCert("ocpp", version.c_str(), type);
            reply(res, 200, true, "Certificate deleted successfully");
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error deleting OCPP certificate: {}", e.what());
        reply(res, 500, false, "Failed to delete certificate");
    }
    printRequestEnd(req);
}

std::string Impl::runCommand(const std::vector<std::string>& argv, int& exitCode) {
    exitCode = -1;
    std::string output;
    std::string error;
    const zyl::ErrorE result = zyl::system::executeWithOutput(argv, kCommandTimeoutMs, output, error, exitCode);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("Command '{}' execution returned error: {}", fmt::join(argv, " "), static_cast<int>(result));
    }
    if (!error.empty()) {
        if (!output.empty()) output += "\n";
        output += error;
    }
    return output;
}

}  // namespace kesl::http
