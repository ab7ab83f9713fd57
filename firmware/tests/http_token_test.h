#pragma once

// The HTTP service on 127.0.0.1 with a token: every request of these tests carries it, and a
// state-changing GET is shown to need it.

#include <filesystem>
#include <string>
#include <vector>

#include "http_test_support.h"

namespace httptest {

class TokenHttpTest : public HttpServiceTest {
protected:
    static constexpr const char* kToken = "t0ken-42";

    // config.json of the whole test process: the configuration manager loads one file per
    // process, and saves must reach a file that outlives each test's folder.
    static const std::filesystem::path& processConfigFile() {
        static testdir::ScratchDir s_dir;
        static const std::filesystem::path s_file = [] {
            const std::filesystem::path file = s_dir / "config.json";
            testdir::writeFile(file, "{}");
            EXPECT_EQ(kesl::ConfigManager::instance().init(file), zyl::ErrorE::Ok);
            return file;
        }();
        return s_file;
    }

    void SetUp() override {
        processConfigFile();
        HttpServiceTest::SetUp();
    }

    nlohmann::json httpConfig() const override { return {{"port", 0}, {"ip", "127.0.0.1"}, {"token", kToken}}; }

    static std::vector<std::string> withToken(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"-H", std::string("Authorization: Bearer ") + kToken});
        return extra;
    }
    Reply authGet(const std::string& path) { return get(path, withToken()); }
    Reply authPost(const std::string& path, std::vector<std::string> extra = {}) {
        return send("POST", path, withToken(std::move(extra)));
    }
};

}  // namespace httptest
