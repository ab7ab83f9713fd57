/*
 * Gathers the facts that identify a station and turns them into short strings: a serial from an
 * X.509 certificate, the first line of a small text file, a dotted version, the processor serial
 * and a hardware code. The functions keep no state between calls and report failure through an
 * empty or zero result. The version reader builds on the first-line reader, and both text readers
 * share one trimming helper.
 */
#include "kesl/kesl_device/device_identity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "log/logging.h"

namespace kesl {

namespace {

// A text made up wholly of the given characters, or an empty one, gives npos and is erased from 0,
// so the result is empty.
std::string trimRight(std::string text, char const* characters) {
    std::size_t const end = text.find_last_not_of(characters);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace

zyl::String loadSerialNumberFromCert(std::filesystem::path const& path) {
    std::string const name = path.string();
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not open certificate file: {}", name);
        return zyl::String();
    }
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not read certificate: {}", name);
        return zyl::String();
    }
    std::string cn;
    bool found = false;
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not get subject name from certificate: {}", name);
    } else {
        // Each search resumes after the given position, so -1 starts at the first entry and a
        // negative result ends the loop. With common names at 1 and 4, last goes from -1 to 1 to
        // 4.
        int position = -1;
        int last = -1;
        while ((position = X509_NAME_get_index_by_NID(subject, NID_commonName, position)) >= 0) {
            last = position;
        }
        if (last < 0) {
            LOG_ERROR("[DeviceInfo] Certificate has no CN field: {}", name);
        } else {
            X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, last);
            ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
            if (data == nullptr) {
                LOG_ERROR("[DeviceInfo] Could not read CN entry data: {}", name);
            } else {
                // These bytes belong to the certificate, so they are copied into cn before
                // X509_free below. The failure branches nest instead of returning early so that
                // they all reach that call.
                unsigned char const* bytes = ASN1_STRING_get0_data(data);
                int const length = ASN1_STRING_length(data);
                if (bytes == nullptr || length <= 0) {
                    LOG_ERROR("[DeviceInfo] CN entry empty: {}", name);
                } else {
                    cn.assign(reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(length));
                    found = true;
                }
            }
        }
    }
    X509_free(cert);
    if (!found) return zyl::String();
    // "station-A1" has ten characters and becomes "A1", while a bare "station-" has eight and
    // stays as it is.
    if (cn.size() > 8 && cn.compare(0, 8, "station-") == 0) {
        cn.erase(0, 8);
    }
    // Bytes as given, up to an embedded NUL.
    return zyl::String(cn.c_str());
}

// A file that opens but is empty gives a present, empty string, so a caller can tell it from a
// missing file.
zyl::Optional<zyl::String> readFirstLine(std::filesystem::path const& path) {
    std::ifstream in(path);
    if (!in) return zyl::Optional<zyl::String>();
    std::string line;
    std::getline(in, line);
    return zyl::Optional<zyl::String>(zyl::String(trimRight(line, "\r\n ").c_str()));
}

zyl::Version readMachineVersionFile(std::string const& path, bool* ok) {
    zyl::Version version(0, 0, 0);
    bool parsed = false;
    if (zyl::Optional<zyl::String> const line = readFirstLine(path); line.hasValue()) {
        // Three numbers joined by dots; the parser alone would take "1.2" as 1.2.0.
        std::string const text = line.value().c_str();
        parsed = std::count(text.begin(), text.end(), '.') == 2 && version.parse(line.value());
        // Reset so that a failed parse cannot leave a partial version in the result.
        if (!parsed) version = zyl::Version(0, 0, 0);
    }
    if (ok != nullptr) *ok = parsed;
    return version;
}

zyl::String serialFromCpuInfo(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        // Lines shorter than six characters simply compare as different. A matching line without a
        // colon is passed over and the search goes on.
        if (line.compare(0, 6, "Serial") != 0) continue;
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        std::size_t const begin = value.find_first_not_of(" \t");
        value.erase(0, begin == std::string::npos ? value.size() : begin);
        return zyl::String(trimRight(value, "\t\r\n ").c_str());
    }
    return zyl::String();
}

zyl::String buildHardwareConfig(device::DeviceModelE model, unsigned long sockets, unsigned long cables,
                                unsigned long type2Cables) {
    char const* code = nullptr;
    switch (model) {
        case device::DeviceModelE::Brostmel:
        case device::DeviceModelE::BrostmelPlus:
        case device::DeviceModelE::Brostmel4B: code = "BRM"; break;
        case device::DeviceModelE::Quorvane: code = "QRV"; break;
        case device::DeviceModelE::Tessilok: code = "TSK"; break;
        case device::DeviceModelE::Pradunet: code = "PDN"; break;
        case device::DeviceModelE::Velkorin: code = "VKR"; break;
        case device::DeviceModelE::BrostmelPRO: code = "BRMP"; break;
        case device::DeviceModelE::Mirendo: code = "MRN"; break;
        default: return zyl::String();
    }
    std::string text = code;
    for (auto const& [count, letters] : {std::pair<unsigned long, char const*>{sockets, "Z"},
                                         {cables, "T1"},
                                         {type2Cables, "T2"}}) {
        // A count of zero writes nothing and a count of one writes the letters alone: Quorvane
        // with 1 socket, 0 cables and 3 type 2 cables gives "QRVZ3T2".
        if (count == 0) continue;
        if (count > 1) text += std::to_string(count);
        text += letters;
    }
    return zyl::String(text.c_str());
}

}  // namespace kesl
