// The cloud's file commands, the path check, "execute" and "log_level_set".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kesl/cloud/cloud_com_adapter.h"
#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/config/config_manager.h"
#include "kesl/coordination/station_key_file.h"
#include "kesl/database/kesl_database.h"
#include "kesl/http/error_status.h"
#include "log/logging.h"
#include "zyl/command.h"
#include "zyl/fs.h"
#include "zyl/stream.h"

namespace kesl {

using nlohmann::json;
using zyl::ErrorE;
namespace sfs = std::filesystem;

namespace {

// The audit log's folder, as the service sets it up.
constexpr const char* kAuditDir = "/data/logs/audit";

// A path made absolute (under the root prefix unless it is a path of this machine already,
// relative ones from the working directory) and resolved as far as it exists.
sfs::path resolvedLocation(const std::string& text, bool rooted = true) {
    if (text.empty()) return {};
    std::error_code error;
    sfs::path path = rooted ? zyl::fs::rootPath(text) : sfs::path(text);
    if (path.is_relative()) path = sfs::absolute(path, error);
    const sfs::path resolved = sfs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

bool atOrBelow(const sfs::path& path, const sfs::path& base) {
    if (base.empty()) return false;
    const std::string p = path.string();
    std::string b = base.string();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    if (p == b) return true;
    return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && (p[b.size()] == '/' || b == "/");
}

std::vector<sfs::path> allowedRoots() {
    return {resolvedLocation("/data"), resolvedLocation("/var/log")};
}

// A certificate or key file of a protocol section, both as its stack opens it and under the root prefix.
void addFolderOf(const json& section, const char* member, std::vector<sfs::path>& out) {
    const auto found = section.find(member);
    if (found == section.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return;
    const std::string& file = found->get_ref<const std::string&>();
    out.push_back(resolvedLocation(file, false).parent_path());
    out.push_back(resolvedLocation(file).parent_path());
}

// The folders of the station's keys and certificates (cloud link, station group, OCPP, MQTT)
// and of the audit log.
std::vector<sfs::path> secretFolders(const CloudStreamClientConfig& config) {
    std::vector<sfs::path> out;
    for (const zyl::String* file : {&config.cert_chain_path, &config.cert_path, &config.key_path}) {
        if (file->empty()) continue;
        out.push_back(resolvedLocation(std::string(file->c_str())).parent_path());
    }
    for (const zyl::String* folder : {&config.cert_dir, &config.private_key_dir}) {
        if (!folder->empty()) out.push_back(resolvedLocation(std::string(folder->c_str())));
    }
    out.push_back(resolvedLocation(coordination::stationKeyPath().string(), false).parent_path());
    out.push_back(resolvedLocation(kAuditDir));
    const json protocols = ConfigManager::instance().getSection("protocols");
    const auto object = [](const json& parent, const char* name) -> const json* {
        const auto found = parent.is_object() ? parent.find(name) : parent.end();
        return found != parent.end() && found->is_object() ? &*found : nullptr;
    };
    const json* ocpp = object(protocols, "ocpp");
    for (const json* section : {object(protocols, "mqtt"), ocpp, ocpp != nullptr ? object(*ocpp, "ocpp16") : nullptr,
                                ocpp != nullptr ? object(*ocpp, "ocpp20") : nullptr}) {
        if (section == nullptr) continue;
        for (const char* member : {"ca_cert", "client_cert", "client_key"}) addFolderOf(*section, member, out);
    }
    return out;
}

// Files the service owns, each standing for the siblings named after it (backup, temporaries,
// SQLite journals): config.json, the station's database and the OCPP stacks' databases.
std::vector<sfs::path> serviceOwnedFiles() {
    std::vector<sfs::path> out;
    for (const std::string& owned : {ConfigManager::instance().path().string(), std::string(getDatabasePath()),
                                     std::string("./ocpp/ocpp16.db"), std::string("./ocpp/ocpp201.db"),
                                     std::string("./ocpp/ocpp201-transactions.db")}) {
        if (!owned.empty()) out.push_back(resolvedLocation(owned, false));
    }
    return out;
}

// Where the station keeps its secrets, resolved once per command.
struct SecretPlaces {
    std::vector<sfs::path> folders;
    std::vector<sfs::path> files;
};

bool allowedAmong(const sfs::path& path, const SecretPlaces& secrets) {
    bool inRoot = false;
    for (const sfs::path& root : allowedRoots()) inRoot = inRoot || atOrBelow(path, root);
    if (!inRoot) return false;
    for (const sfs::path& folder : secrets.folders) {
        if (atOrBelow(path, folder)) return false;
    }
    const std::string name = path.filename().string();
    for (const sfs::path& owned : secrets.files) {
        if (path.parent_path() == owned.parent_path() && name.rfind(owned.filename().string(), 0) == 0) return false;
    }
    return true;
}

// The path as the cloud names it: without the root prefix.
std::string shownPath(const sfs::path& path) {
    const sfs::path prefix = resolvedLocation("/");
    if (prefix != "/" && atOrBelow(path, prefix)) {
        const std::string rest = path.string().substr(prefix.string().size());
        return rest.empty() ? "/" : (rest[0] == '/' ? rest : "/" + rest);
    }
    return path.string();
}

// Reads an opened descriptor for the file answer.
class DescriptorSource : public zyl::stream::IStreamBase {
public:
    DescriptorSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    ~DescriptorSource() override { close(); }
    void flush() override {}
    bool seek(uint64_t offset, SeekModeE) override { return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }
    uint64_t position() const override {
        const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }
    uint64_t size() const override { return m_size; }
    bool isOpen() const override { return m_fd >= 0; }
    void close() override {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    size_t read(uint8_t* buffer, size_t n) override {
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

private:
    int m_fd;
    uint64_t m_size;
};

// The path the kernel gives an open descriptor.
bool descriptorPath(int fd, sfs::path& out) {
    std::error_code error;
    out = sfs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

void audit(const std::string& line) {
    if (auto logger = spdlog::get("audit")) logger->info(line);
}

}  // namespace

bool CloudStreamClient::pathAllowed(const sfs::path& path) const {
    return allowedAmong(path, {secretFolders(config()), serviceOwnedFiles()});
}

void CloudStreamClient::processDevFileGetCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing file_download:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("File download command does not contain args");
        adapter._sendErrorResponse("Missing parameter file_download/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("path")) {
        LOG_ERROR("File download command does not contain path");
        adapter._sendErrorResponse("Missing parameter file_download/args.path", ErrorE::MissingArgument);
        return;
    }
    const std::string given = cloudcmd::requireString((*args)["path"], "path");
    uint64_t limit = config().max_file_size;
    if (args->contains("max_size")) limit = std::min<uint64_t>(limit, cloudcmd::requireUnsigned((*args)["max_size"], "max_size"));
    sfs::path resolved;
    if (!zyl::filesystem::realPath(zyl::fs::rootPath(given), resolved)) {
        adapter._sendErrorResponse("Invalid path", ErrorE::FilesystemError);
        return;
    }
    if (!pathAllowed(resolved)) {
        adapter._sendErrorResponse("Path not allowed", ErrorE::FilesystemError);
        return;
    }
    // The opened file is checked again: a link swapped in after the check is not followed.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    sfs::path opened;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !descriptorPath(fd, opened) ||
        !pathAllowed(opened)) {
        if (fd >= 0) ::close(fd);
        adapter._sendErrorResponse("Failed to open file", ErrorE::FilesystemError);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    DescriptorSource source(fd, size);
    adapter.markAnswered();
    const ErrorE sent = m_socket->sendFileResponse(adapter.streamId(), source, std::min(size, limit), 0);
    if (sent == ErrorE::ConnectionError) {
        LOG_ERROR("Connection error during sending file data: {}", zylErrorToString(sent));
    } else if (sent != ErrorE::Ok) {
        LOG_ERROR("Failed to send file data: {}", zylErrorToString(sent));
    } else {
        LOG_INFO("File downloaded successfully: {} ({} bytes)", shownPath(resolved), size);
    }
}

void CloudStreamClient::processDevFilePutCommand(CloudStreamComAdapter& adapter, const json& request,
                                                 std::vector<uint8_t>& data, bool hasData) {
    LOG_DEBUG("Processing file_upload:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("File upload command does not contain args");
        adapter._sendErrorResponse("Missing parameter file_upload/args", ErrorE::MissingArgument);
        return;
    }
    const char* key = args->is_object() && args->contains("path")       ? "path"
                      : args->is_object() && args->contains("filename") ? "filename"
                                                                        : nullptr;
    if (key == nullptr) {
        LOG_ERROR("File upload command does not contain path");
        adapter._sendErrorResponse("Missing parameter file_upload/args.path", ErrorE::MissingArgument);
        return;
    }
    const std::string given = cloudcmd::requireString((*args)[key], key);
    const uint64_t expected = args->contains("size") ? cloudcmd::requireUnsigned((*args)["size"], "size") : 0;
    if (!hasData) {
        LOG_ERROR("File upload command has no binary data");
        adapter._sendErrorResponse("No file data received", ErrorE::MissingArgument);
        return;
    }
    LOG_DEBUG("Received {} bytes of file data (expected {})", data.size(), expected);
    const sfs::path target = sfs::path(given);
    const std::string name = target.filename().string();
    sfs::path parent;
    if (!zyl::filesystem::realPath(zyl::fs::rootPath(target.parent_path().empty() ? sfs::path(".") : target.parent_path()),
                                   parent)) {
        LOG_ERROR("Parent directory does not exist: {}", target.parent_path().string());
        adapter._sendErrorResponse("Parent directory does not exist", ErrorE::FilesystemError);
        return;
    }
    const sfs::path file = parent / name;
    if (name.empty() || name == "." || name == ".." || !pathAllowed(parent) || !pathAllowed(file) ||
        data.size() > config().max_file_size) {
        LOG_ERROR("Path not allowed: {}", given);
        adapter._sendErrorResponse("Path not allowed", ErrorE::FilesystemError);
        return;
    }
    // Written beside the target and renamed over it: a link at the target is replaced, never followed.
    std::string temporary = (parent / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        LOG_ERROR("Failed to open file for writing: {}", shownPath(file));
        adapter._sendErrorResponse("Failed to create file", ErrorE::FilesystemError);
        return;
    }
    ::fchmod(fd, 0664);
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (written != data.size() || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        LOG_ERROR("Failed to write all data: wrote {} of {} bytes", written, data.size());
        adapter._sendErrorResponse("Failed to write complete file", ErrorE::WriteError);
        return;
    }
    LOG_INFO("File uploaded successfully: {} ({} bytes)", shownPath(file), written);
    adapter._sendResponse({{"data", {{"path", shownPath(file)}, {"size", written}}}}, ErrorE::Ok);
}

void CloudStreamClient::processDevFileListCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing file_list:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("File list command does not contain args");
        adapter._sendErrorResponse("Missing parameter file_list/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("path")) {
        LOG_ERROR("File list command does not contain path");
        adapter._sendErrorResponse("Missing parameter file_list/args.path", ErrorE::MissingArgument);
        return;
    }
    if (!args->contains("max_depth")) {
        LOG_ERROR("File list command does not contain max_depth");
        adapter._sendErrorResponse("Missing parameter file_list/args.max_depth", ErrorE::MissingArgument);
        return;
    }
    const std::string given = cloudcmd::requireString((*args)["path"], "path");
    sfs::path resolved;
    if (!zyl::filesystem::realPath(zyl::fs::rootPath(given), resolved)) {
        LOG_ERROR("Invalid path: {}", given);
        adapter._sendErrorResponse("Invalid path", ErrorE::FilesystemError);
        return;
    }
    if (!pathAllowed(resolved)) {
        LOG_ERROR("Path not allowed: {}", given);
        adapter._sendErrorResponse("Path not allowed", ErrorE::FilesystemError);
        return;
    }
    const uint64_t depth = std::min<uint64_t>(cloudcmd::requireUnsigned((*args)["max_depth"], "max_depth"), 64);
    std::vector<zyl::filesystem::FileInfo> entries;
    if (!zyl::filesystem::listFiles(resolved, true, static_cast<int>(depth), entries)) {
        adapter._sendErrorResponse("Could not list files", ErrorE::FilesystemError);
        return;
    }
    json list = json::array();
    const SecretPlaces secrets{secretFolders(config()), serviceOwnedFiles()};
    for (const auto& entry : entries) {
        // The secrets stay out of the listing as well.
        if (!allowedAmong(entry.path.lexically_normal(), secrets)) continue;
        list.push_back({{"path", shownPath(entry.path)}, {"size", entry.size}, {"depth", entry.depth}, {"is_dir", entry.isDir}});
    }
    const json answer = {{"cmd", "file_list"}, {"data", {{"file_list", std::move(list)}}}};
    LOG_DEBUG("Sending file list: {}", answer.dump());
    adapter._sendResponse(answer, ErrorE::Ok);
}

void CloudStreamClient::processDevLog(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing log_level_set:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("Log level command does not contain args");
        adapter._sendErrorResponse("Missing parameter log_level_set/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("log_level") || !(*args)["log_level"].is_string()) {
        LOG_ERROR("Log level command does not contain log_level string");
        adapter._sendErrorResponse("Missing parameter log_level_set/args.log_level", ErrorE::MissingArgument);
        return;
    }
    static const std::pair<const char*, spdlog::level::level_enum> levels[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warning", spdlog::level::warn}, {"error", spdlog::level::err},  {"none", spdlog::level::off}};
    const std::string text = (*args)["log_level"].get<std::string>();
    for (const auto& [name, level] : levels) {
        if (text == name) {
            logging::setLevel(level);
            adapter._sendOkResponse();
            return;
        }
    }
    adapter._sendErrorResponse("Invalid log level", ErrorE::InvalidArgument);
}

void CloudStreamClient::processDevExecCommand(CloudStreamComAdapter& adapter, const json& request) {
    LOG_DEBUG("Processing execute:\n{}", cloudcmd::redactedDump(request, 4));
    const auto args = request.find("args");
    if (args == request.end()) {
        LOG_ERROR("Exec command does not contain args");
        adapter._sendErrorResponse("Missing parameter execute/args", ErrorE::MissingArgument);
        return;
    }
    if (!args->is_object() || !args->contains("command")) {
        LOG_ERROR("Exec command does not contain command");
        adapter._sendErrorResponse("Missing parameter execute/args/command", ErrorE::MissingArgument);
        return;
    }
    // The command as an argv: an array of strings, or words of a text (no shell, no quoting).
    const json& given = (*args)["command"];
    std::vector<std::string> argv;
    if (given.is_array()) {
        for (const json& word : given) argv.push_back(cloudcmd::requireString(word, "command"));
    } else {
        argv = splitWords(cloudcmd::requireString(given, "command"));
    }
    uint64_t limitMs = 30000;
    if (args->contains("timeout_ms")) limitMs = cloudcmd::requireUnsigned((*args)["timeout_ms"], "timeout_ms");
    limitMs = std::clamp<uint64_t>(limitMs, 1000, 60000);
    const json shown = argv;
    const CloudStreamClientConfig settings = config();
    if (!settings.allow_execute) {
        audit("cloud execute refused (disabled) argv=" + shown.dump());
        adapter._sendResponse({{"error", "Command execution disabled"}, {"status", errorToStatusString(ErrorE::RequestDenied)}},
                              ErrorE::RequestDenied);
        return;
    }
    const bool listed = !argv.empty() && std::find(settings.execute_allowlist.begin(), settings.execute_allowlist.end(),
                                                   argv) != settings.execute_allowlist.end();
    if (!listed) {
        audit("cloud execute refused (not listed) argv=" + shown.dump());
        adapter._sendResponse({{"error", "Command not allowed"}, {"status", errorToStatusString(ErrorE::RequestDenied)}},
                              ErrorE::RequestDenied);
        return;
    }
    std::string out;
    std::string err;
    int exitCode = -1;
    const ErrorE result = zyl::system::executeWithOutput(argv, static_cast<unsigned>(limitMs), out, err, exitCode);
    audit("cloud execute argv=" + shown.dump() + " result=" + errorToStatusString(result) +
          " exit_code=" + std::to_string(exitCode));
    json answer = {{"data", {{"stdout", out}, {"stderr", err}, {"exit_code", exitCode}}}};
    if (result != ErrorE::Ok) answer["error"] = "Failed to execute command";
    // Output that is not UTF-8 is carried with replacement characters.
    adapter._sendResponse(json::parse(answer.dump(-1, ' ', false, json::error_handler_t::replace)),
                          result == ErrorE::Ok ? ErrorE::Ok : result);
}

}  // namespace kesl
