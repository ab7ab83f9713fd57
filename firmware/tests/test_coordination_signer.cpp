// The ML-DSA-65 signer against an independent implementation (@noble/post-quantum, pinned in
// tools/package.json) run by node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kesl/coordination/ml_dsa_signer.h"
#include "zyl/command.h"

using kesl::coordination::MlDsaSigner;

namespace {

// Each byte becomes two lowercase digits, high half first, so 0xAF gives "af". The case matters:
// the test compares these strings directly with the hex text in node's answer.
std::string toHex(std::vector<uint8_t> const& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<uint8_t> fromHex(std::string const& text) {
    std::vector<uint8_t> out;
    // Reads one pair of digits per step, so "0aff" gives {10, 255}. The bound i + 1 < size keeps
    // the pair inside the text: an odd last digit is dropped, and empty text gives an empty
    // vector.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> bytesOf(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// One row of input for both implementations. A row's position matters too, because the answers are
// matched to the rows by index.
struct Case {
    std::vector<uint8_t> seed;
    std::vector<uint8_t> message;
};

// The rows cover an empty message, a short JSON text and a message of 100000 bytes, each under a
// different 32-byte seed.
std::vector<Case> cases() {
    std::vector<uint8_t> counting(32);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> large(100000);
    // The cast keeps the low eight bits, so the bytes run 3, 10, 17 and so on: i = 36 gives 255
    // and i = 37 wraps from 262 to 6.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + 3);
    return {
        {std::vector<uint8_t>(32, 0), {}},
        {counting, bytesOf("{\"nonce\":\"00\",\"station_id\":\"A\",\"type\":\"HEARTBEAT\"}")},
        {std::vector<uint8_t>(32, 0xff), large},
    };
}

}  // namespace

// The first loop signs each row here and collects a request, node answers the whole request in one
// run, and the second loop compares row by row. Key and deterministic signature must match
// exactly; randomised signatures can't be compared that way, so they are checked by verifying
// them.
TEST(CoordinationSigner, AgreesWithTheIndependentImplementation) {
    const std::vector<Case> table = cases();
    nlohmann::json request = nlohmann::json::array();
    std::vector<std::vector<uint8_t>> ours;
    std::vector<std::vector<uint8_t>> oursHedged;
    std::vector<std::vector<uint8_t>> publicKeys;
    for (Case const& c : table) {
        MlDsaSigner signer;
        ASSERT_TRUE(signer.fromSeed(c.seed.data(), c.seed.size()));
        std::vector<uint8_t> deterministic;
        {
            // The scope object lives for this block alone. The second sign call has to stay
            // outside it, or both signatures would be made the same way and the comparison below
            // would fail.
            MlDsaSigner::DeterministicScope scope;
            ASSERT_TRUE(signer.sign(c.message.data(), c.message.size(), deterministic));
        }
        std::vector<uint8_t> hedged;
        ASSERT_TRUE(signer.sign(c.message.data(), c.message.size(), hedged));
        EXPECT_NE(hedged, deterministic) << "signing without the test seam is randomised";
        ours.push_back(deterministic);
        oursHedged.push_back(hedged);
        publicKeys.push_back(signer.publicKey());
        request.push_back({{"seed", toHex(c.seed)}, {"msg", toHex(c.message)}, {"sig", toHex(deterministic)},
                           {"hedged", toHex(hedged)}});
    }

    std::string out;
    std::string err;
    // Starts at -1 so that a value never filled in can't pass for a successful exit.
    int exitCode = -1;
    // The process id in the name keeps test processes that run at the same time from writing to
    // the same file.
    const std::string requestPath = std::string(KESL_TEST_BINARY_DIR) + "/mldsa_oracle_request_" + std::to_string(getpid()) + ".json";
    {
        FILE* f = std::fopen(requestPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = request.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing writes out what is still buffered, so it has to happen before node is started on
        // the file.
        std::fclose(f);
    }
    const std::vector<std::string> argv = {"node", std::string(KESL_SOURCE_DIR) + "/firmware/tests/peers/mldsa_oracle.mjs",
                                           std::string(KESL_SOURCE_DIR) + "/tools/node_modules", requestPath};
    ASSERT_EQ(zyl::system::executeWithOutput(argv, 60000, out, err, exitCode), zyl::ErrorE::Ok) << err;
    std::remove(requestPath.c_str());
    // The call's own result and node's exit status are two separate checks; err is printed for
    // both.
    ASSERT_EQ(exitCode, 0) << err;
    const nlohmann::json answers = nlohmann::json::parse(out);
    // The loop below indexes both lists with the same i, so a differing count has to end the test
    // here.
    ASSERT_EQ(answers.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        nlohmann::json const& a = answers[i];
        EXPECT_EQ(a["pk"].get<std::string>(), toHex(publicKeys[i])) << "same seed, same key";
        EXPECT_EQ(a["sig"].get<std::string>(), toHex(ours[i])) << "same deterministic signature";
        EXPECT_TRUE(a["verifiesSig"].get<bool>());
        EXPECT_TRUE(a["verifiesHedged"].get<bool>());
        EXPECT_FALSE(a["verifiesTampered"].get<bool>());

        std::vector<uint8_t> message = table[i].message;
        EXPECT_TRUE(MlDsaSigner::verify(publicKeys[i], message.data(), message.size(), fromHex(a["hedged"])));
        EXPECT_TRUE(MlDsaSigner::verify(publicKeys[i], message.data(), message.size(), oursHedged[i]));
        // An empty message has no byte to change, so it gets one: {} becomes {0} and then {1}. The
        // other rows keep their length and differ in one bit of the first byte.
        if (message.empty()) message.push_back(0);
        message[0] ^= 1;
        EXPECT_FALSE(MlDsaSigner::verify(publicKeys[i], message.data(), message.size(), fromHex(a["hedged"])));
        std::vector<uint8_t> badSignature = fromHex(a["sig"]);
        // Flips a single bit of the signature, while key and message stay the right ones.
        badSignature[100] ^= 0x40;
        EXPECT_FALSE(MlDsaSigner::verify(publicKeys[i], table[i].message.data(), table[i].message.size(), badSignature));
    }
}

// Walks one signer through its states: no key, a refused seed, a generated key and a cleared key.
// Each verify that must fail changes one input of the call that succeeded.
TEST(CoordinationSigner, RefusesWrongSizesAndMissingKeys) {
    MlDsaSigner signer;
    std::vector<uint8_t> signature;
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_FALSE(signer.sign(data, sizeof(data), signature));
    // One byte short of the 32-byte seeds that the other test loads.
    const std::vector<uint8_t> shortSeed(31, 1);
    EXPECT_FALSE(signer.fromSeed(shortSeed.data(), shortSeed.size()));
    EXPECT_FALSE(signer.hasKey());
    ASSERT_TRUE(signer.generate());
    ASSERT_TRUE(signer.sign(data, sizeof(data), signature));
    EXPECT_TRUE(MlDsaSigner::verify(signer.publicKey(), data, sizeof(data), signature));
    std::vector<uint8_t> truncated(signature.begin(), signature.end() - 1);
    EXPECT_FALSE(MlDsaSigner::verify(signer.publicKey(), data, sizeof(data), truncated));
    // begin() and end() come from two separate calls, so this relies on publicKey() returning a
    // reference to one vector. With a copy per call the two iterators would belong to different
    // objects.
    std::vector<uint8_t> otherKey(signer.publicKey().begin(), signer.publicKey().end() - 1);
    EXPECT_FALSE(MlDsaSigner::verify(otherKey, data, sizeof(data), signature));
    // This key has the right size, so the refusal has to come from the signature check and not
    // from a length check.
    MlDsaSigner other;
    ASSERT_TRUE(other.generate());
    EXPECT_FALSE(MlDsaSigner::verify(other.publicKey(), data, sizeof(data), signature));
    signer.clear();
    EXPECT_FALSE(signer.sign(data, sizeof(data), signature));
}
