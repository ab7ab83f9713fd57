/*
 * Runs the charge point events handler against real certificates in a scratch folder and checks
 * what it stores, lists, validates and deletes. Pki makes the certificates with the openssl tool,
 * and the fixture hands them to the handler or copies them straight into its private folder.
 * Results are read in three places: the returned status, the files with their names and modes, and
 * the stack settings in the shared configuration. The name prefix of a file decides which kind of
 * certificate it counts as, so placed files must follow the handler's naming.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "chargepoint/ocpp16/security/security_manager.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp/default_events_handler.h"
#include "kesl/ocpp/ocpp_ini_builder.h"
#include "scratch_dir.h"
#include "tools/x509/certificate.h"
#include "tools/x509/sha2.h"
#include "zyl/command.h"

namespace {

namespace fs = std::filesystem;
using namespace ocpp::types::ocpp16;
using ocpp::x509::Certificate;

// Test PKI made with the openssl tool: a root, a leaf it signed, and a second root.
class Pki {
public:
    // The order of the commands matters: the leaf's request needs a key first, and signing it
    // needs the root's certificate and key in the same folder.
    explicit Pki(const fs::path& dir) : m_dir(dir) {
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
           "-days 30 -subj /CN=TestRoot");
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
           "-out other.pem -days 30 -subj /CN=OtherRoot");
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr "
           "-subj /CN=Leaf");
        // The root signs the leaf, so the leaf verifies against ca.pem and not against other.pem.
        // The validation tests rest on that difference.
        sh("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 10");
    }
    // Signs a PEM request with the root
    std::string sign(const std::string& csr) {
        // The stream is a temporary that closes at the end of this statement, so the request is
        // completely on disk before openssl reads it.
        std::ofstream(m_dir / "req.csr") << csr;
        sh("openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signed.pem -days 10");
        return read("signed.pem");
    }
    Certificate cert(const char* name) const { return Certificate(m_dir / name); }
    std::string read(const char* name) const {
        std::ifstream in(m_dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    // Returns void because the ASSERT macros leave the function with a plain return. A failure
    // ends only this call, not the caller: the constructor goes on to its next command.
    void sh(const std::string& command) {
        std::string out, err;
        // Starts at a failing value, so an exit code that was never filled in can't pass for
        // success.
        int code = -1;
        ASSERT_EQ(zyl::system::executeWithOutput("cd '" + m_dir.string() + "' && " + command, 60000, out, err, code),
                  zyl::ErrorE::Ok);
        ASSERT_EQ(code, 0) << command << "\n" << err;
    }
    fs::path m_dir;
};

// Gives the digest in the text form the handler uses in its file names, so that a test can work
// out the expected path by itself.
std::string sha256(const std::string& text) {
    ocpp::x509::Sha2 sha(ocpp::x509::Sha2::Type::SHA256);
    sha.compute(text.data(), text.size());
    return sha.resultString();
}

// lstat looks at the entry itself and doesn't follow a link. The failure value 0xffff lies outside
// the 0777 mask, so a missing file can't match an expected mode.
unsigned int modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xffff;
}

class CertificateStore : public ::testing::Test {
protected:
    CertificateStore()
        : pki(pkiDir.path()),
          config(kesl::buildIniFromJson(nlohmann::json::object(), true, {"Op", "VIDU", "SN-7", "1.0.0", 1}),
                 fs::path()),
          handler(config, wd.path()) {
        // The console lines are collected because some outcomes, such as reaching the certificate
        // limit, are told apart only by their message.
        handler.setConsole([this](const std::string& line) { lines += line + "\n"; });
    }
    fs::path store() const { return handler.privateFolder(); }
    // Writes a file past the handler, so a test can choose names and contents that an install
    // would not produce.
    void place(const std::string& name, const char* source) {
        fs::create_directories(store());
        std::ofstream(store() / name) << pki.read(source);
    }

    // Members are built in this order: both folders come first, then the PKI that fills one of
    // them, then the configuration that the handler is given.
    testdir::ScratchDir pkiDir;
    testdir::ScratchDir wd;
    Pki pki;
    kesl::ChargePointDemoConfig config;
    kesl::DefaultChargePointEventsHandler handler;
    std::string lines;
};

TEST_F(CertificateStore, CaInstallsListingAndLimits) {
    const Certificate root = pki.cert("ca.pem");
    const fs::path expected = store() / ("cs_" + sha256(root.pem()) + ".pem");
    // The name comes from the digest of the PEM text, so installing the same root twice gives the
    // same file. Both calls are accepted and the count stays at 1.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(handler.caCertificateReceived(CertificateUseEnumType::CentralSystemRootCertificate, root),
                  CertificateStatusEnumType::Accepted);
    }
    EXPECT_EQ(handler.getNumberOfCaCertificateInstalled(true, true, true), 1u);
    EXPECT_EQ(config.stackConfig().tlsServerCertificateCa(), expected.string());
    EXPECT_EQ(modeOf(expected), 0600u);
    EXPECT_EQ(modeOf(store()), 0700u);
    EXPECT_TRUE(handler.hasCentralSystemCaCertificateInstalled());

    EXPECT_EQ(handler.caCertificateReceived(CertificateUseEnumType::ManufacturerRootCertificate, pki.cert("other.pem")),
              CertificateStatusEnumType::Accepted);
    // Neither placed file may show up in the listings below: one has its extension in capitals,
    // the other has the prefix of a different kind. Each listing must still hold exactly one
    // certificate.
    place("fw_upper.PEM", "ca.pem");
    place("iso_cp_x.pem", "leaf.pem");
    struct Listing {
        CertificateUseEnumType type;
        std::string subject;
    };
    for (const Listing& l : {Listing{CertificateUseEnumType::ManufacturerRootCertificate, "OtherRoot"},
                             Listing{CertificateUseEnumType::CentralSystemRootCertificate, "TestRoot"}}) {
        std::vector<Certificate> certificates;
        handler.getInstalledCertificates(l.type, certificates);
        ASSERT_EQ(certificates.size(), 1u);
        EXPECT_NE(certificates[0].subjectString().find(l.subject), std::string::npos);
    }
    // The limit is changed after the handler was built, so it must be read at each install. With
    // two installed and two placed files in the folder, a limit of 3 refuses both the manufacturer
    // root and the ISO 15118 root.
    config.document().set(kesl::OCPP_PARAMS, "CertificateStoreMaxLength", "3");
    EXPECT_EQ(handler.caCertificateReceived(CertificateUseEnumType::ManufacturerRootCertificate, pki.cert("leaf.pem")),
              CertificateStatusEnumType::Rejected);
    EXPECT_EQ(handler.iso15118CertificateReceived(InstallCertificateUseEnumType::MORootCertificate, root),
              InstallCertificateStatusEnumType::Rejected);
    EXPECT_NE(lines.find("Maximum number of certificates reached"), std::string::npos);
}

TEST_F(CertificateStore, FirmwareSigningAndEvCertificates) {
    const Certificate leaf = pki.cert("leaf.pem");
    // With no root installed there is nothing to verify against, and the answer is a refusal.
    EXPECT_EQ(handler.checkFirmwareSigningCertificate(leaf), UpdateFirmwareStatusEnumType::InvalidCertificate);
    EXPECT_FALSE(handler.iso15118CheckEvCertificate(leaf));
    EXPECT_NE(lines.find("EV certificate validated : no"), std::string::npos);

    // Having some firmware root is not enough: this one did not sign the leaf. Only after the
    // signing root is placed beside it does the same check pass.
    place("fw_other.pem", "other.pem");
    EXPECT_EQ(handler.checkFirmwareSigningCertificate(leaf), UpdateFirmwareStatusEnumType::InvalidCertificate);
    place("fw_root.pem", "ca.pem");
    EXPECT_EQ(handler.checkFirmwareSigningCertificate(leaf), UpdateFirmwareStatusEnumType::Accepted);
    EXPECT_EQ(handler.iso15118CertificateReceived(InstallCertificateUseEnumType::MORootCertificate, pki.cert("ca.pem")),
              InstallCertificateStatusEnumType::Accepted);
    EXPECT_TRUE(handler.iso15118CheckEvCertificate(leaf));

    std::vector<std::tuple<GetCertificateIdUseEnumType, Certificate, std::vector<Certificate>>> found;
    // Only the second flag is set, and the single entry that comes back is the MO root installed
    // above.
    handler.iso15118GetInstalledCertificates(false, true, false, false, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<0>(found[0]), GetCertificateIdUseEnumType::MORootCertificate);
}

TEST_F(CertificateStore, DeletionWithTheHashesTheStackReports) {
    const Certificate root = pki.cert("ca.pem");
    const Certificate other = pki.cert("other.pem");
    ASSERT_EQ(handler.caCertificateReceived(CertificateUseEnumType::CentralSystemRootCertificate, root),
              CertificateStatusEnumType::Accepted);
    ASSERT_EQ(handler.caCertificateReceived(CertificateUseEnumType::ManufacturerRootCertificate, other),
              CertificateStatusEnumType::Accepted);
    auto remove = [this](const Certificate& certificate) {
        CertificateHashDataType hash;
        // The hashes come from the stack's own function, so the handler has to compute them in the
        // same way to find the file.
        ocpp::chargepoint::SecurityManager::fillHashInfo(certificate, hash);
        return handler.deleteCertificate(hash.hashAlgorithm, hash.issuerNameHash.str(), hash.issuerKeyHash.str(),
                                         hash.serialNumber.str());
    };
    EXPECT_EQ(remove(root), DeleteCertificateStatusEnumType::Failed);  // the server's trust anchor in use
    EXPECT_EQ(handler.getNumberOfCaCertificateInstalled(false, true, false), 1u);
    EXPECT_EQ(remove(other), DeleteCertificateStatusEnumType::Accepted);
    EXPECT_EQ(handler.getNumberOfCaCertificateInstalled(true, false, false), 0u);
    EXPECT_EQ(remove(other), DeleteCertificateStatusEnumType::NotFound);
    // The serial number is that of an installed root, but the hashes don't fit, so a matching
    // serial number alone must not select a certificate.
    EXPECT_EQ(handler.deleteCertificate(HashAlgorithmEnumType::SHA384, "00", "00", root.serialNumberHexString()),
              DeleteCertificateStatusEnumType::NotFound);
}

TEST_F(CertificateStore, StationCertificateNeedsThePendingKey) {
    const Certificate foreign = pki.cert("leaf.pem");
    // No pending key: nothing changes
    EXPECT_FALSE(handler.chargePointCertificateReceived(foreign));
    EXPECT_EQ(config.stackConfig().tlsClientCertificate(), "");

    std::string csr;
    // Besides returning the request, this leaves the new private key in the store as the pending
    // key, which a later certificate is checked against.
    handler.generateCsr(csr);
    ASSERT_NE(csr.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    const fs::path pending = store() / "charge_point_key.key";
    EXPECT_EQ(modeOf(pending), 0600u);

    // A certificate for another key is refused
    EXPECT_FALSE(handler.chargePointCertificateReceived(foreign));
    EXPECT_FALSE(handler.hasChargePointCertificateInstalled());

    // The request was signed by the root, so the certificate holds the public key of the pending
    // key. Its subject comes from the request and carries the station's serial number.
    const Certificate signedCert(pki.sign(csr));
    ASSERT_TRUE(signedCert.isValid());
    EXPECT_NE(signedCert.subjectString().find("SN-7"), std::string::npos);
    for (int i = 0; i < 2; ++i) {  // a reinstall replaces the pair
        ASSERT_TRUE(handler.chargePointCertificateReceived(signedCert));
    }
    const std::string path = config.stackConfig().tlsClientCertificate();
    EXPECT_EQ(path, (store() / ("cp_" + sha256(signedCert.pem()) + ".pem")).string());
    EXPECT_EQ(config.stackConfig().tlsClientCertificatePrivateKey(), path + ".key");
    EXPECT_EQ(modeOf(path + ".key"), 0600u);
    // The installed key must be a copy of the pending one. The pending file stays in place, which
    // is why the same certificate can be installed again.
    std::ifstream key(path + ".key"), original(pending);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>()),
              std::string((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(handler.hasChargePointCertificateInstalled());
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(store())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // pending key, certificate, its key: no temporary left

    // The key beside it is needed, and the settings must name it
    fs::remove(path + ".key");
    EXPECT_FALSE(handler.hasChargePointCertificateInstalled());
    ASSERT_TRUE(handler.iso15118ChargePointCertificateReceived(signedCert));
    // Installing again puts the removed key back beside the certificate. Only then does the next
    // check show the effect of the emptied setting alone, with both files present.
    ASSERT_TRUE(handler.chargePointCertificateReceived(signedCert));
    config.stackConfig().setConfigValue("TlsClientCertificate", "");
    EXPECT_FALSE(handler.hasChargePointCertificateInstalled());
}

}  // namespace
