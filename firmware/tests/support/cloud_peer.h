#pragma once

// Test helper: the stand-in cloud server (peers/cloud_server.js, node with npm ws) and the
// certificates of the cloud tests.

#include <string>

#include "../../../ocpp/tests/node_peer.h"
#include "support/test_pki.h"

namespace testsupport {

// cloud-ca signs the server ("cloud.test" and 127.0.0.1, or "cloud.test" only) and the stations;
// other-ca signs a foreign server and a stranger station.
inline TestPki& cloudPki() {
    static TestPki pki;
    static const bool made = [] {
        pki.ca("cloud-ca")
            .ca("other-ca")
            .server("server", "DNS:cloud.test,IP:127.0.0.1", "cloud-ca", "cloud.test")
            .server("named", "DNS:cloud.test", "cloud-ca", "cloud.test")
            .server("foreign", "DNS:cloud.test,IP:127.0.0.1", "other-ca", "cloud.test")
            .client("station", "station-SN1", "cloud-ca")
            .client("peer-station", "station-SN2", "cloud-ca")
            .client("expired", "station-SN3", "cloud-ca", true)
            .client("stranger", "station-SN4", "other-ca");
        return pki.ok();
    }();
    (void)made;
    return pki;
}

class CloudPeer : public peertest::NodePeer {
public:
    // Serves with certificate `cert` ("server", "named", "foreign", "peer-station") and asks for a
    // client certificate of cloud-ca.
    bool startServer(const std::string& cert = "server") {
        TestPki& pki = cloudPki();
        return pki.ok() && startProgram("node", {std::string(KESL_SOURCE_DIR) + "/firmware/tests/peers/cloud_server.js",
                                                 "--cert", pki.path(cert + ".crt"), "--key", pki.path(cert + ".key"),
                                                 "--ca", pki.path("cloud-ca.crt")});
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace testsupport
