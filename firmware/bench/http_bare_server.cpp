// A bare cpp-httplib server with the HTTP service's settings (its plain httplib::Server, without
// the service's connection bounds and pipeline), answering GET routes with fixed
// bodies: the reference scripts/bench-http.sh measures the service against.
// Usage: http_bare_server <port> <path>=<body file>...

#include <httplib.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kesl/http/guarded_server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: http_bare_server <port> <path>=<body file>...\n";
        return 2;
    }
    httplib::Server server;
    kesl::http::applyServerSettings(server, 64, 1024 * 1024);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) continue;
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        const std::string reply = body.str();
        server.Get(arg.substr(0, eq), [reply](const httplib::Request&, httplib::Response& res) {
            res.set_content(reply, "application/json");
        });
    }
    return server.listen("127.0.0.1", std::stoi(argv[1])) ? 0 : 1;
}
