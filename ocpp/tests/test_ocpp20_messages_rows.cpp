// The rows of every OCPP 2.0.1 converter against the schema files: order, kinds, required
// members and text bounds
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp20/all_messages.h"
#include "ocpp20_records_support.h"

using namespace ocpp::messages::ocpp20;

namespace {

TEST(Ocpp20Messages, RowsMatchTheSchemaFiles) {
    std::vector<std::string> faults;
    const auto compare = [&](const std::string& file,
                             const std::vector<ocpp::messages::rows::RowInfo>& rows) {
        for (const std::string& fault : records20::Schemas::get().compareFile(file, rows)) {
            faults.push_back(fault);
        }
    };
#define COMPARE(CONSTANT, Name, INCOMING, OUTGOING)                                       \
    compare(#Name "Request", ocpp::messages::rows::describe(Name##ReqConverter::rows())); \
    compare(#Name "Response", ocpp::messages::rows::describe(Name##ConfConverter::rows()));
    OCPP20_ACTIONS(COMPARE)
#undef COMPARE
    // Readings of their own: DataTransfer data is taken as a JSON string only, and the locations of
    // a published firmware are kept whole
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "DataTransferRequest.data: rows string bound 0, schema any bound 0",
                          "DataTransferResponse.data: rows string bound 0, schema any bound 0",
                          "PublishFirmwareStatusNotificationRequest.location: rows array:string bound 0, "
                          "schema array:string bound 512",
                      }));
}

}  // namespace
