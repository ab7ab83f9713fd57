// The certificate-request parameter tables agree with what the key and digest tools make of them.
#include <gtest/gtest.h>

#include <string>

#include "chargepoint/ocpp16/security_events.h"
#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"

using ocpp::chargepoint::s_ec_curves;
using ocpp::chargepoint::s_shas;

// Walks the whole table, so an entry added to it is checked without a change here. The second
// member of an entry is what the key constructor takes, and the first must equal the curve name
// the finished key reports.
TEST(CertificateRequestTables, EachCurveNameMakesAKeyOnThatCurve) {
    for (const auto& curve : s_ec_curves) {
        ocpp::x509::PrivateKey key(ocpp::x509::PrivateKey::Type::EC, curve.second, "");
        ASSERT_TRUE(key.isValid()) << curve.first;
        EXPECT_EQ(key.keyCurve(), curve.first);
    }
}

TEST(CertificateRequestTables, EachHashNameGivesADigestOfItsSize) {
    for (const auto& sha : s_shas) {
        ocpp::x509::Sha2 digest(sha.second);
        const std::string data = "certificate request";
        const auto result = digest.compute(data.data(), data.size());
        // compute() returns bytes, so 32 of them count as 256 bits, which must be the text after
        // the name's first three characters.
        EXPECT_EQ(std::to_string(result.size() * 8u), sha.first.substr(3)) << sha.first;
    }
}
