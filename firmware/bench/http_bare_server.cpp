// A bare cpp-httplib server with the HTTP service's settings, answering GET routes with fixed
// bodies: the reference scripts/bench-http.sh measures the service against.
// Usage: http_bare_server <port> <path>=<body file>...

#include <httplib.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: http_bare_server <port> <path>=<body file>...\n";
        return 2;
    }
    httplib::Server server;
    server.set_default_headers(
        {{"Access-Control-Allow-Headers",
          "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
          "Access-Control-Allow-Credentials"},
         {"Access-Control-Allow-Methods", "POST"}});
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_tcp_nodelay(true);
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_idle_interval(0, 100000);
    server.set_keep_alive_max_count(20);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(1024 * 1024);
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
