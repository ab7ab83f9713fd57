// DataTransfer both ways between the data transfer manager and an ocpp-rpc central system in
// strict mode: incoming requests routed by vendor id, outgoing requests and their outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chargepoint/ocpp16/datatransfer/data_transfer_manager.h"
#include "ocpp16_cs_link.h"
#include "support/ocpp16_events_handler_double.h"

using namespace std::chrono_literals;
using ocpp::chargepoint::DataTransferManager;
using ocpp::chargepoint::IDataTransferManager;
using ocpp::types::ocpp16::DataTransferStatus;
using ocpp::types::ocpp16::DataTransferStatusHelper;

namespace {

const std::string PNC = "org.openchargealliance.iso15118pnc";

// Answers with the status and data it was built with and records what it was asked. The record is
// one static list for all handlers, in which the name at the front tells which of them was called.
class Handler : public IDataTransferManager::IDataTransferHandler {
public:
    Handler(std::string name, DataTransferStatus status, std::string data)
        : m_name(std::move(name)), m_status(status), m_data(std::move(data)) {}
    DataTransferStatus onDataTransferRequest(const std::string& vendor_id, const std::string& message_id,
                                             const std::string& request_data, std::string& response_data) override {
        // The brackets make empty texts visible: a request without messageId and data is recorded
        // as "second KESL [] []".
        calls.push_back(m_name + " " + vendor_id + " [" + message_id + "] [" + request_data + "]");
        response_data = m_data;
        return m_status;
    }
    static std::vector<std::string> calls;

private:
    std::string m_name;
    DataTransferStatus m_status;
    std::string m_data;
};
std::vector<std::string> Handler::calls;

// One request of the central system, the single call it must lead to and the exact JSON of the
// answer.
struct IncomingCase {
    const char* params;
    /** Handler or firmware call seen */
    const char* call;
    const char* answer;
};

}  // namespace

TEST(DataTransferIn, RoutedByExactVendorIdAndAlwaysAnsweredWithData) {
    const std::vector<IncomingCase> cases = {
        {R"({"vendorId":"org.openchargealliance.iso15118pnc","messageId":"Authorize","data":"{\"a\":1}"})",
         "pnc org.openchargealliance.iso15118pnc [Authorize] [{\"a\":1}]", R"({"status":"Accepted","data":"ok"})"},
        // another letter case is another vendor: the firmware answers, "data" present though empty
        {R"({"vendorId":"ORG.openchargealliance.iso15118pnc","messageId":"Authorize"})",
         "dataTransferRequested ORG.openchargealliance.iso15118pnc Authorize ",
         R"({"status":"UnknownVendorId","data":""})"},
        // without messageId and data the handler gets two empty texts; an empty answer still has "data"
        {R"({"vendorId":"KESL"})", "second KESL [] []", R"({"status":"Rejected","data":""})"},
        {R"({"vendorId":"Other","messageId":"m","data":"d"})", "dataTransferRequested Other m d",
         R"({"status":"UnknownVendorId","data":""})"},
    };
    cp16test::CsLink cs;
    ocpp16test::EventsHandler firmware;
    DataTransferManager manager(firmware, cs.converter, cs.dispatcher, cs.sender);
    Handler pnc("pnc", DataTransferStatus::Accepted, "ok");
    Handler first("first", DataTransferStatus::Accepted, "first");
    Handler second("second", DataTransferStatus::Rejected, "");
    // Handlers are registered before the connection is made, so the first request already finds
    // them.
    manager.registerHandler(PNC, pnc);
    manager.registerHandler("KESL", first);
    // Registering a vendor id again replaces its handler. The KESL case therefore expects "second"
    // and its Rejected status, and a call of "first" would fail the comparison.
    manager.registerHandler("KESL", second);
    ASSERT_TRUE(cs.connect());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The list is static and would otherwise carry the calls of the previous case into this
        // one.
        Handler::calls.clear();
        firmware.clear();
        auto answer = cs.call("DataTransfer", c.params);
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), c.answer);
        // Joins both records, so that one expected entry proves two things: the right receiver was
        // called, and the request did not go to a handler and the firmware both.
        std::vector<std::string> seen = Handler::calls;
        for (const auto& call : firmware.calls()) {
            seen.push_back(call);
        }
        EXPECT_EQ(seen, std::vector<std::string>{c.call});
    }
    // The handlers, the manager and the firmware double are declared after cs and so are destroyed
    // before it. Stopping the link first keeps a late request from reaching them.
    cs.link.rpc.stop();
}

namespace {

// One call of dataTransfer() with the reply prepared for it. When result is false, status and
// response_data must still hold the values they were preset with.
struct OutgoingCase {
    const char* name;
    /** The central system's reply command, after {"cmd":"reply","method":"DataTransfer", */
    const char* reply;
    std::string vendor_id;
    const char* message_id;
    const char* data;
    bool result;
    /** Outputs afterwards; preset to Rejected / "previous" */
    DataTransferStatus status;
    const char* response_data;
    /** Request as the central system saw it */
    std::string params;
};

}  // namespace

TEST(DataTransferOut, OutcomesOfTheCall) {
    // 300 characters, of which the expected request keeps the first 255. The call still succeeds,
    // so an overlong vendor id is cut and not refused.
    const std::string long_vendor(300, 'v');
    // An empty message id or empty data leaves its member out of the request, as in the second
    // case, where vendorId stands alone. An answer without data empties the output text, whereas
    // an error or an answer with an unknown status leaves it at "previous".
    const std::vector<OutgoingCase> cases = {
        {"answered with data", R"("result":{"status":"Accepted","data":"pong"})", "KESL", "ping", "hello", true,
         DataTransferStatus::Accepted, "pong", R"({"vendorId":"KESL","messageId":"ping","data":"hello"})"},
        {"answered without data", R"("result":{"status":"UnknownMessageId"})", "KESL", "", "", true,
         DataTransferStatus::UnknownMessageId, "", R"({"vendorId":"KESL"})"},
        {"vendor id cut", R"("result":{"status":"UnknownVendorId"})", long_vendor, "", "x", true,
         DataTransferStatus::UnknownVendorId, "", R"({"vendorId":")" + long_vendor.substr(0, 255) + R"(","data":"x"})"},
        {"CALLERROR", R"("error":{"code":"InternalError","message":"boom"})", "KESL", "m", "", false,
         DataTransferStatus::Rejected, "previous", R"({"vendorId":"KESL","messageId":"m"})"},
        {"invalid answer", R"("raw":{"status":"Maybe"})", "KESL", "m", "", false, DataTransferStatus::Rejected,
         "previous", R"({"vendorId":"KESL","messageId":"m"})"},
    };
    cp16test::CsLink cs(15000ms);
    ocpp16test::EventsHandler firmware;
    DataTransferManager manager(firmware, cs.converter, cs.dispatcher, cs.sender);
    ASSERT_TRUE(cs.connect());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case holds just the middle of the command; the opening part and the closing brace
        // are added here.
        cs.csms.command(std::string(R"({"cmd":"reply","method":"DataTransfer",)") + c.reply + "}");
        // Waits until the central system confirms the new reply. Without this the call could still
        // be answered with the reply of the previous case.
        ASSERT_TRUE(cs.csms.waitFor("replySet"));
        DataTransferStatus status = DataTransferStatus::Rejected;
        std::string response_data = "previous";
        EXPECT_EQ(manager.dataTransfer(c.vendor_id, c.message_id, c.data, status, response_data), c.result);
        // Compared as texts, so that a failure prints the names of the statuses.
        EXPECT_EQ(DataTransferStatusHelper.toString(status), DataTransferStatusHelper.toString(c.status));
        EXPECT_EQ(response_data, c.response_data);
        auto call = cs.csms.waitFor("call");
        // Must come before the call is dereferenced, and stops the test if the request never
        // arrived.
        ASSERT_TRUE(call);
        EXPECT_EQ(cp16test::json((*call)["params"]), c.params);
    }
    cs.link.rpc.stop();
}

TEST(DataTransferOut, UnansweredFailsAtTheTimeout) {
    cp16test::CsLink cs(1000ms);
    ocpp16test::EventsHandler firmware;
    DataTransferManager manager(firmware, cs.converter, cs.dispatcher, cs.sender);
    ASSERT_TRUE(cs.connect());
    // With "none" the central system takes the request and gives no answer, so the call can end
    // only by the timeout of 1000 ms.
    cs.csms.command(R"({"cmd":"reply","method":"DataTransfer","none":true})");
    ASSERT_TRUE(cs.csms.waitFor("replySet"));
    // A preset other than the Rejected of the previous test: together they show that a failure
    // leaves the status alone and doesn't set some fixed value.
    DataTransferStatus status = DataTransferStatus::UnknownVendorId;
    std::string response_data = "previous";
    EXPECT_FALSE(manager.dataTransfer("KESL", "m", "d", status, response_data));
    EXPECT_EQ(status, DataTransferStatus::UnknownVendorId);
    EXPECT_EQ(response_data, "previous");
    // The request did arrive, so it was the missing answer and not the sending that failed the
    // call.
    EXPECT_TRUE(cs.csms.waitFor("call"));
    cs.link.rpc.stop();
}

TEST(DataTransferOut, NotConnectedFailsAtOnce) {
    // The timeout of 10 s is well above the 5 s allowed below, so a call that waited for its
    // timeout instead of failing at once would be noticed. connect() is left out on purpose.
    cp16test::CsLink cs(10000ms);
    ocpp16test::EventsHandler firmware;
    DataTransferManager manager(firmware, cs.converter, cs.dispatcher, cs.sender);
    DataTransferStatus status = DataTransferStatus::UnknownVendorId;
    std::string response_data = "previous";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.dataTransfer("KESL", "m", "d", status, response_data));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(status, DataTransferStatus::UnknownVendorId);
    EXPECT_EQ(response_data, "previous");
    // Nothing was handed to the connection either, so the request isn't sent later.
    EXPECT_TRUE(cs.link.recorder.snapshot().sent.empty());
}
