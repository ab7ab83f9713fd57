#include "drivers/rfid/usb_port_recovery.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <system_error>

#include "kesl/incident/incident_reporter.h"
#include "log/logging.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

namespace zyl::driver::rfid {
namespace fs = std::filesystem;

namespace {

constexpr const char* kElatecVendor = "09d8";
constexpr const char* kFtdiVendor = "0403";
constexpr const char* kFt4232Product = "6011";
constexpr const char* kIncidentKey = "rfid_usb_recovery";
constexpr const char* kSourcePersisted = "persisted";
constexpr const char* kSourceFallback = "fallback (childless ports on FTDI hub)";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool hasDisable(const fs::path& port) {
    std::error_code ec;
    return !port.empty() && fs::exists(port / "disable", ec);
}

// Entry names of a directory; empty when it cannot be listed.
std::vector<std::string> listNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

void reportIncident(const std::string& message) {
    kesl::incident::IncidentReporter* reporter = kesl::incident::instanceSlot();
    if (reporter != nullptr) {
        reporter->report(kIncidentKey, kIncidentKey, message);
    }
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

USBPortRecovery::USBPortRecovery(const Settings& settings)
    : m_sysfsRoot(zyl::fs::rootPath("/sys")),
      m_portFile("rfid_usb_port"),
      m_evidenceLog(zyl::fs::rootPath("/data/logs/rfid-usb-recovery.log")),
      m_settings(settings) {
    const std::string platform = readTrimmed(zyl::fs::rootPath("/etc/kesl/platform"));
    m_enabled = platform == "cm5" || platform == "rpi4";
}

std::string USBPortRecovery::readTrimmed(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::string();
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

bool USBPortRecovery::writeSmallFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        return false;
    }
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

fs::path USBPortRecovery::resolvePortFromTty(const std::string& tty) const {
    std::error_code ec;
    fs::path resolved = fs::canonical(m_sysfsRoot / "class/tty" / tty / "device", ec);
    if (ec) {
        return fs::path();
    }
    const fs::path device =
        resolved.filename().string().find(':') != std::string::npos ? resolved.parent_path() : resolved;
    const std::string deviceName = device.filename().string();
    const fs::path hubDir = device.parent_path();
    const std::string hubName = hubDir.filename().string();

    std::string portNumber;
    std::string hubInterface;
    std::string prefix;
    const size_t dot = deviceName.rfind('.');
    const size_t dash = deviceName.rfind('-');
    if (dot != std::string::npos) {
        portNumber = deviceName.substr(dot + 1);
        hubInterface = hubName + ":1.0";
        prefix = hubName;
    } else if (dash != std::string::npos) {
        const std::string bus = deviceName.substr(0, dash);
        portNumber = deviceName.substr(dash + 1);
        hubInterface = bus + "-0:1.0";
        prefix = "usb" + bus;
    } else {
        return fs::path();
    }
    const fs::path port = hubDir / hubInterface / (prefix + "-port" + portNumber);
    return hasDisable(port) ? port : fs::path();
}

void USBPortRecovery::noteOnline(const std::string& path) {
    m_failedReconnects = 0;
    m_attempts = 0;
    m_exhausted = false;
    m_warned = false;
    if (!m_enabled) {
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string tty = slash == std::string::npos ? path : path.substr(slash + 1);
    const fs::path port = resolvePortFromTty(tty);
    if (port.empty()) {
        LOG_WARN("RFID USB recovery: could not resolve hub port for {}", path);
        return;
    }
    if (readTrimmed(m_portFile) == port.string()) {
        return;
    }
    fs::path tmp = m_portFile;
    tmp += ".tmp";
    std::error_code ec;
    if (writeSmallFile(tmp, port.string() + "\n")) {
        fs::rename(tmp, m_portFile, ec);
        if (!ec) {
            LOG_INFO("RFID USB recovery: reader port persisted: {}", port.string());
            return;
        }
    }
    fs::remove(tmp, ec);
    LOG_WARN("RFID USB recovery: could not persist reader port to {}", m_portFile.string());
}

bool USBPortRecovery::twn4PresentOnBus() const {
    const fs::path devices = m_sysfsRoot / "bus/usb/devices";
    for (const std::string& name : listNames(devices)) {
        if (readTrimmed(devices / name / "idVendor") == kElatecVendor) {
            return true;
        }
    }
    return false;
}

USBPortRecovery::Targets USBPortRecovery::targetPorts() const {
    const fs::path persisted = readTrimmed(m_portFile);
    if (hasDisable(persisted)) {
        return Targets{{persisted}, kSourcePersisted};
    }
    return Targets{fallbackPorts(), kSourceFallback};
}

std::vector<fs::path> USBPortRecovery::fallbackPorts() const {
    std::vector<fs::path> ports;
    const fs::path devices = m_sysfsRoot / "bus/usb/devices";
    fs::path converter;
    for (const std::string& name : listNames(devices)) {
        if (readTrimmed(devices / name / "idVendor") == kFtdiVendor &&
            readTrimmed(devices / name / "idProduct") == kFt4232Product) {
            converter = devices / name;
            break;
        }
    }
    if (converter.empty()) {
        return ports;
    }
    std::error_code ec;
    const fs::path device = fs::canonical(converter, ec);
    if (ec) {
        return ports;
    }
    const fs::path hub = device.parent_path();
    const std::string hubName = hub.filename().string();
    if (startsWith(hubName, "usb")) {
        return ports;
    }
    const fs::path interfaceDir = hub / (hubName + ":1.0");
    const std::string portPrefix = hubName + "-port";
    for (const std::string& name : listNames(interfaceDir)) {
        if (!startsWith(name, portPrefix)) {
            continue;
        }
        const std::string number = name.substr(portPrefix.size());
        const fs::path port = interfaceDir / name;
        if (!fs::exists(hub / (hubName + "." + number), ec) && hasDisable(port)) {
            ports.push_back(port);
        }
    }
    return ports;
}

void USBPortRecovery::appendEvidence(const Targets& targets) {
    std::ofstream out(m_evidenceLog, std::ios::out | std::ios::app);
    if (!out) {
        LOG_WARN("RFID USB recovery: cannot append evidence to {}", m_evidenceLog.string());
        return;
    }
    out << "=== rfid-usb-recovery " << utcNow() << " attempt " << m_attempts << "/" << m_settings.maxAttempts
        << " ===\n";
    out << "failed reconnects: " << m_failedReconnects << "\n";
    out << "target source: " << targets.source << "\n";
    for (const fs::path& port : targets.ports) {
        out << "target port: " << port.string() << "\n";
    }
    out << "usb devices:\n";
    const fs::path devices = m_sysfsRoot / "bus/usb/devices";
    std::vector<std::string> names = listNames(devices);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const fs::path dir = devices / name;
        const std::string vendor = readTrimmed(dir / "idVendor");
        if (vendor.empty()) {
            continue;
        }
        out << "  " << name << " " << vendor << ":" << readTrimmed(dir / "idProduct") << " "
            << readTrimmed(dir / "product") << "\n";
    }
    out << "ports:\n";
    for (const fs::path& port : targets.ports) {
        out << "  " << port.filename().string() << " disable=" << readTrimmed(port / "disable")
            << " over_current=" << readTrimmed(port / "over_current_count") << "\n";
    }
    out << "\n";
}

bool USBPortRecovery::cyclePort(const fs::path& port) {
    const fs::path disable = port / "disable";
    if (!writeSmallFile(disable, "1")) {
        return false;
    }
    zyl::thread::sleepFor(static_cast<long>(m_settings.portOffMs));
    if (writeSmallFile(disable, "0")) {
        return true;
    }
    zyl::thread::sleepFor(100);
    if (writeSmallFile(disable, "0")) {
        return true;
    }
    LOG_ERROR("RFID USB recovery: port {} left disabled — re-enable write failed", port.string());
    return true;
}

bool USBPortRecovery::countFailedReconnect() {
    if (m_failedReconnects < m_settings.failedReconnectThreshold) {
        ++m_failedReconnects;
    }
    return m_failedReconnects >= m_settings.failedReconnectThreshold;
}

void USBPortRecovery::maybeRecover() {
    if (m_attempts >= m_settings.maxAttempts) {
        if (m_exhausted) {
            return;
        }
        LOG_ERROR("RFID USB recovery exhausted after {} attempts — manual intervention required", m_attempts);
        reportIncident("RFID USB recovery exhausted - manual intervention required");
        m_exhausted = true;
        return;
    }
    if (m_haveLastCycle && (zyl::time::getUpTime() - m_lastCycle).value() < m_settings.cooldown.value()) {
        return;
    }
    const Targets targets = targetPorts();
    if (targets.ports.empty()) {
        if (!m_warned) {
            LOG_WARN("RFID USB recovery: no target hub port found");
            m_warned = true;
        }
        return;
    }
    ++m_attempts;
    if (!m_warned) {
        appendEvidence(targets);
    }
    size_t cycled = 0;
    for (const fs::path& port : targets.ports) {
        if (cyclePort(port)) {
            ++cycled;
        }
    }
    if (cycled == 0) {
        --m_attempts;
        if (!m_warned) {
            LOG_ERROR("RFID USB recovery: cannot write port disable attributes (udev grant or /sys carve-out missing?)");
            m_warned = true;
        }
        return;
    }
    m_lastCycle = zyl::time::getUpTime();
    m_haveLastCycle = true;
    LOG_WARN("RFID USB recovery: power-cycled {} port(s), attempt {}/{}", targets.ports.size(), m_attempts,
             m_settings.maxAttempts);
    reportIncident("RFID USB watchdog power-cycled hub port (attempt " + std::to_string(m_attempts) + "/" +
                   std::to_string(m_settings.maxAttempts) + ")");
}

}  // namespace zyl::driver::rfid
