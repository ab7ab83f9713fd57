#pragma once

// Test helper: the charge-point endpoints' fixture. The process's config.json (in a folder
// of its own, so that a test can take the folder away) and database in one scratch folder,
// and the HTTP service on 127.0.0.1 without a token over the process's charge-point manager
// and factories.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "db_test_support.h"
#include "http_test_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/manufacturer/didodoza/didodoza_factory.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/http/kesl_http_service.h"
#include "support/golden_table.h"

namespace cphttp {

// The configuration manager loads one file per process.
struct Station {
    testdir::ScratchDir dir;
    std::filesystem::path configDir = dir / "cfg";
    std::filesystem::path configFile = configDir / "config.json";

    Station() {
        std::filesystem::create_directory(configDir);
        testdir::writeFile(configFile, nlohmann::json{{"services", {{"http", {{"port", 0}}}}}}.dump());
        EXPECT_EQ(kesl::ConfigManager::instance().init(configFile), zyl::ErrorE::Ok);
        EXPECT_EQ(dbtest::openAt(dir / "kesl.db"), zyl::ErrorE::Ok);
        // As the device manager's start does.
        kesl::cp::GeneralCPManager& manager = kesl::cp::GeneralCPManager::instance();
        manager.registerVendorManager(&kesl::cp::simulator::SimulatorVendorManager::instance());
        manager.registerVendorManager(&kesl::cp::DidodozaVendorManager::instance());
    }
};

inline Station& station() {
    static Station s;
    return s;
}

// Each test starts without charge points and with an empty "charging_points" section.
class CpHttpTest : public ::testing::Test {
protected:
    using Reply = httptest::Reply;
    using json = nlohmann::json;

    void SetUp() override {
        station();
        kesl::ConfigManager::instance().setSection("charging_points", json::array());
        ASSERT_EQ(kesl::ConfigManager::instance().save(), zyl::ErrorE::Ok);
        m_service = std::make_unique<kesl::http::KESLHTTPService>();
        ASSERT_TRUE(m_service->start(m_device));
    }
    void TearDown() override {
        for (const kesl::cp::InternalId& id : kesl::cp::GeneralCPManager::instance().getIds()) {
            if (kesl::cp::simulator::SimulatorFactory::instance().remove(id, true) == zyl::ErrorE::Ok) continue;
            if (kesl::cp::VectorVSECCFactory::instance().remove(id, true) == zyl::ErrorE::Ok) continue;
            if (kesl::cp::DidodozaEVSEFactory::instance().remove(id, true) == zyl::ErrorE::Ok) continue;
            kesl::cp::GeneralCPManager::instance().unregisterCP(id);
        }
        m_service->stop();
        m_service.reset();
    }

    Reply request(const std::string& method, const std::string& path, const std::string& body) {
        const std::string url = "http://127.0.0.1:" + std::to_string(m_service->listenPort()) + path;
        if (method == "GET") return httptest::curl({url});
        return httptest::curl({"-X", method, "-H", "Content-Type: application/json", "--data-binary", body, url});
    }
    Reply post(const std::string& path, const json& body) { return request("POST", path, body.dump()); }
    testsupport::GoldenClient client() {
        return [this](const std::string& m, const std::string& p, const std::string& b) { return request(m, p, b); };
    }

    // The charge point's entry of "charging_points" as config.json holds it on disk.
    static json storedEntry(uint32_t id) {
        const json doc = json::parse(testdir::readFile(station().configFile));
        for (const json& entry : doc.value("charging_points", json::array())) {
            if (entry.value("internal_id", 0u) == id) return entry;
        }
        return nullptr;
    }

    kesl::DeviceManager m_device;
    std::unique_ptr<kesl::http::KESLHTTPService> m_service;
};

}  // namespace cphttp
