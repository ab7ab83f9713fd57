#pragma once

// Test helpers for the HTTP API: a service on 127.0.0.1 with a scratch config.json, and curl
// as the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/http/kesl_http_service.h"
#include "kesl/kesl_device/device_manager.h"
#include "scratch_dir.h"
#include "zyl/command.h"

namespace httptest {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last of a name wins
    std::string body;
    std::vector<int> statuses;  // every status of a multi-request run

    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// Runs curl with these arguments (plus -s -S -i) and parses the last response.
inline Reply curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "-S", "-i", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    std::string err;
    int code = -1;
    zyl::system::executeWithOutput(argv, 60000, out, err, code);
    Reply reply;
    // Split on status lines; the last response is the reply, each one adds its status.
    size_t pos = 0;
    std::vector<size_t> starts;
    while ((pos = out.find("HTTP/1.1 ", pos)) != std::string::npos) {
        if (pos == 0 || out[pos - 1] == '\n' || (out[pos - 1] == '}' || out[pos - 1] == ']')) starts.push_back(pos);
        pos += 9;
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t begin = starts[i];
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : out.size();
        const std::string one = out.substr(begin, end - begin);
        const size_t headEnd = one.find("\r\n\r\n");
        Reply r;
        r.status = std::stoi(one.substr(9, 3));
        std::istringstream head(one.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        r.body = headEnd == std::string::npos ? std::string() : one.substr(headEnd + 4);
        reply.statuses.push_back(r.status);
        r.statuses = reply.statuses;
        reply = r;
    }
    return reply;
}

// Makes `config` the configuration: written to `file` and loaded on the first call of the
// process, section by section afterwards (the manager loads one file per process).
inline void useConfig(const std::filesystem::path& file, const nlohmann::json& config) {
    kesl::ConfigManager& manager = kesl::ConfigManager::instance();
    if (!manager.initialized()) {
        testdir::writeFile(file, config.dump(2));
        ASSERT_EQ(manager.init(file), zyl::ErrorE::Ok);
        return;
    }
    for (const char* name : {"services", "protocols", "support", "cloud_stream"}) {
        manager.setSection(name, config.contains(name) ? config[name] : nlohmann::json::object());
    }
    for (auto it = config.begin(); it != config.end(); ++it) manager.setSection(it.key().c_str(), it.value());
}

// A configuration folder with config.json and the HTTP service built from it; the working
// directory moves into the folder while the fixture lives.
class HttpServiceTest : public ::testing::Test {
protected:
    // The "services"."http" object; port 0 picks a free port.
    virtual nlohmann::json httpConfig() const { return {{"port", 0}}; }
    virtual nlohmann::json extraConfig() const { return nlohmann::json::object(); }

    void SetUp() override {
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        nlohmann::json config = extraConfig();
        config["services"]["http"] = httpConfig();
        useConfig(m_dir / "config.json", config);
        m_service = std::make_unique<kesl::http::KESLHTTPService>();
        ASSERT_TRUE(m_service->start(device()));
    }
    void TearDown() override {
        if (m_service) m_service->stop();
        m_service.reset();
        std::filesystem::current_path(m_oldCwd);
    }

    virtual kesl::DeviceManager& device() { return m_device; }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_service->listenPort()) + path;
    }
    Reply get(const std::string& path, std::vector<std::string> extra = {}) {
        extra.push_back(url(path));
        return curl(extra);
    }
    Reply send(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
        // curl sends no length for a bodiless POST, PUT or PATCH; the server would wait for one.
        const bool hasBody = std::find_if(extra.begin(), extra.end(), [](const std::string& a) {
                                 return a == "-F" || a == "--data-binary" || a == "--data" || a == "-d";
                             }) != extra.end();
        if (!hasBody && method != "GET" && method != "OPTIONS") extra.insert(extra.begin(), {"-H", "Content-Length: 0"});
        extra.insert(extra.begin(), {"-X", method});
        extra.push_back(url(path));
        return curl(extra);
    }
    Reply postJson(const std::string& path, const nlohmann::json& body) {
        return send("POST", path, {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }

    testdir::ScratchDir m_dir;
    std::filesystem::path m_oldCwd;
    kesl::DeviceManager m_device;
    std::unique_ptr<kesl::http::KESLHTTPService> m_service;
};

}  // namespace httptest
