#pragma once

// Test helper: golden tables for the HTTP API. Each row is one request (method, path, raw
// body) and what must come back: the status, and the exact reply body or a check of the
// parsed reply; the check may also look at config.json or the database afterwards. Rows run
// in table order against a live server, each failure named by its row.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http_test_support.h"

namespace testsupport {

struct GoldenRow {
    using Check = std::function<void(const nlohmann::json& reply)>;

    GoldenRow(std::string rowName, std::string rowPath, std::string rowBody, int rowStatus = 200,
              std::string rowReply = std::string(), Check rowCheck = nullptr, std::string rowMethod = "POST")
        : name(std::move(rowName)),
          path(std::move(rowPath)),
          body(std::move(rowBody)),
          status(rowStatus),
          reply(std::move(rowReply)),
          check(std::move(rowCheck)),
          method(std::move(rowMethod)) {}

    std::string name;
    std::string path;
    std::string body;   // sent as given; "POST" unless `method` says otherwise
    int status;
    std::string reply;  // exact reply body; empty: not compared
    Check check;        // further expectations
    std::string method;
};

// Sends one request: method, path, body.
using GoldenClient = std::function<httptest::Reply(const std::string&, const std::string&, const std::string&)>;

inline void runGolden(const GoldenClient& client, const std::vector<GoldenRow>& rows) {
    for (const GoldenRow& row : rows) {
        SCOPED_TRACE(row.name);
        const httptest::Reply reply = client(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        if (!row.reply.empty()) {
            EXPECT_EQ(reply.body, row.reply);
        }
        if (row.check) row.check(reply.json());
    }
}

}  // namespace testsupport
