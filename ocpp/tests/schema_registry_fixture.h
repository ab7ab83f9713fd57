// A scratch copy of an installed schema folder and the error lines that a schema registry logs
#ifndef OCPP_TESTS_SCHEMA_REGISTRY_FIXTURE_H
#define OCPP_TESTS_SCHEMA_REGISTRY_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "scratch_dir.h"
#include "tools/log/logger.h"

class SchemaRegistryFixture : public ::testing::Test {
protected:
    /** Schemas copied from schemas/<version> of the source tree */
    explicit SchemaRegistryFixture(std::string version) : m_version(std::move(version)) {}

    void SetUp() override {
        ASSERT_TRUE(m_db.open((m_log_dir / "stack.db").string()));
        ocpp::log::Logger::registerDefaultLogger(m_db, 1000u);
    }
    void TearDown() override {
        ocpp::log::Logger::unregisterDefaultLogger();
        m_db.close();
    }

    /** A copy of the installed schemas in a folder of the given name */
    std::filesystem::path copySchemas(const std::string& name) {
        const std::filesystem::path folder = m_scratch / name;
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(KESL_SOURCE_DIR "/schemas/" + m_version)) {
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
        }
        return folder;
    }

    std::vector<std::string> errorLines() {
        std::vector<std::string> lines;
        auto query = m_db.query("SELECT message FROM Logs WHERE level = 4 ORDER BY id;");
        if (query && query->exec() && query->hasRows()) {
            do {
                lines.push_back(query->getString(0));
            } while (query->next());
        }
        return lines;
    }

    void forgetLines() {
        ocpp::log::Logger::unregisterDefaultLogger();
        m_db.query("DELETE FROM Logs;")->exec();
        ocpp::log::Logger::registerDefaultLogger(m_db, 1000u);
    }

    /** The error line of a file: the path in quotes, its quotes and backslashes escaped */
    static std::string line(const std::string& action, const std::filesystem::path& file) {
        std::string quoted = "\"";
        for (const char c : file.string()) {
            if ((c == '"') || (c == '\\')) {
                quoted.push_back('\\');
            }
            quoted.push_back(c);
        }
        return "[" + action + "] Unable to load validator : " + quoted + "\"";
    }

    testdir::ScratchDir m_scratch;
    testdir::ScratchDir m_log_dir;
    ocpp::database::Database m_db;

private:
    std::string m_version;
};

#endif  // OCPP_TESTS_SCHEMA_REGISTRY_FIXTURE_H
