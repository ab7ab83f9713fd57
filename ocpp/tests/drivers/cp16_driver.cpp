// Test driver: an OCPP 1.6 charge point built from a settings file and driven one command per
// standard input line.
//
// usage: ocpp_cp16_driver <settings file>
// Settings, one per line: "stack.<Key>=<value>" (stack settings) or "ocpp.<Key>=<value>" (OCPP
// configuration keys); empty lines and lines starting with '#' are skipped.
// Prints "READY" once the charge point is built, then JSON lines among the stack's log lines:
//   {"ev":"result","cmd":<command>,"ok":<bool>,"value":<text>}   one per command
//   {"ev":"handler","call":<text>}                               each events-handler call
// Commands:
//   start | stop | reconnect | resetdata | resetconnectors | quit
//   status                          value: registration status
//   connector <id>                  value: connector status
//   authorize <id> <tag>            value: "<status> <parent id tag>"
//   transaction <id>                ok: active transaction, value: "<transaction id> <tag>"
//   datatransfer <vendor> <message> [<data>]   value: "<status> <response data>"
//   set <key> <value...>            sets an OCPP configuration key as the firmware would
//   setstack <key> <value...>       sets a stack setting
//   destroy                         destroys the charge point (quit destroys it and ends)
//   create                          builds a new charge point over the same settings
//   starttx <id> <tag>              on a thread of its own; value: "<id> <status> <transaction id>"
//   stoptx <id> <tag|-> <reason>    on a thread of its own; value: "<id>", ok: a transaction was stopped
//   samples on|off                  whether the events handler delivers meter samples (off at start)

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "ocpp16/core_profile_enums.h"
#include "support/ocpp16_config_doubles.h"
#include "support/ocpp16_events_handler_double.h"

using namespace ocpp::types::ocpp16;

namespace {

std::mutex s_output_mutex;

void printEvent(const char* ev, std::initializer_list<std::pair<const char*, std::string>> texts,
                const bool* ok = nullptr) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("ev");
    writer.String(ev);
    for (const auto& text : texts) {
        writer.Key(text.first);
        writer.String(text.second.c_str(), static_cast<rapidjson::SizeType>(text.second.size()));
    }
    if (ok != nullptr) {
        writer.Key("ok");
        writer.Bool(*ok);
    }
    writer.EndObject();
    std::lock_guard<std::mutex> lock(s_output_mutex);
    std::fflush(stdout);
    std::printf("%s\n", buffer.GetString());
    std::fflush(stdout);
}

void result(const std::string& cmd, bool ok, const std::string& value = "") {
    printEvent("result", {{"cmd", cmd}, {"value", value}}, &ok);
}

bool loadSettings(const std::string& path, ocpp16test::StackConfig& stack, ocpp16test::OcppConfig& ocpp) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || (line[0] == '#')) {
            continue;
        }
        const auto equal = line.find('=');
        if (equal == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equal);
        const std::string value = line.substr(equal + 1);
        if (key.rfind("stack.", 0) == 0) {
            stack.set(key.substr(6), value);
        } else if (key.rfind("ocpp.", 0) == 0) {
            ocpp.set(key.substr(5), value);
        }
    }
    return true;
}

/** Rest of the stream after the words read so far, without its first space */
std::string rest(std::istringstream& words) {
    std::string text;
    std::getline(words, text);
    if (!text.empty() && (text[0] == ' ')) {
        text.erase(0, 1);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <settings file>\n", argv[0]);
        return 2;
    }
    ocpp16test::StackConfig stack_config;
    ocpp16test::OcppConfig ocpp_config;
    if (!loadSettings(argv[1], stack_config, ocpp_config)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    ocpp16test::EventsHandler events_handler;
    events_handler.on_call = [](const std::string& call) { printEvent("handler", {{"call", call}}); };

    auto charge_point = ocpp::chargepoint::IChargePoint::create(stack_config, ocpp_config, events_handler);
    // Transaction commands run on threads of their own: a start may wait for its answer
    std::vector<std::thread> transaction_threads;
    const auto joinTransactions = [&transaction_threads] {
        for (auto& thread : transaction_threads) {
            thread.join();
        }
        transaction_threads.clear();
    };
    std::printf("READY\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd.empty()) {
            continue;
        }
        if ((cmd == "quit") || (cmd == "create") || (cmd == "destroy")) {
            joinTransactions();
        }
        if (cmd == "quit") {
            charge_point.reset();
            result(cmd, true);
            return 0;
        }
        if (cmd == "create") {
            charge_point.reset();
            charge_point = ocpp::chargepoint::IChargePoint::create(stack_config, ocpp_config, events_handler);
            result(cmd, true);
            continue;
        }
        if (cmd == "set") {
            std::string key;
            words >> key;
            ocpp_config.set(key, rest(words));
            result(cmd, true);
            continue;
        }
        if (cmd == "setstack") {
            std::string key;
            words >> key;
            stack_config.set(key, rest(words));
            result(cmd, true);
            continue;
        }
        if (cmd == "samples") {
            std::string state;
            words >> state;
            events_handler.deliver_samples = (state == "on");
            result(cmd, true);
            continue;
        }
        if (!charge_point) {
            result(cmd, false, "no charge point");
            continue;
        }
        if (cmd == "destroy") {
            charge_point.reset();
            result(cmd, true);
        } else if (cmd == "start") {
            result(cmd, charge_point->start());
        } else if (cmd == "stop") {
            result(cmd, charge_point->stop());
        } else if (cmd == "reconnect") {
            result(cmd, charge_point->reconnect());
        } else if (cmd == "resetdata") {
            result(cmd, charge_point->resetData());
        } else if (cmd == "resetconnectors") {
            result(cmd, charge_point->resetConnectorData());
        } else if (cmd == "status") {
            result(cmd, true, RegistrationStatusHelper.toString(charge_point->getRegistrationStatus()));
        } else if (cmd == "connector") {
            unsigned int id = 0;
            words >> id;
            result(cmd, true, ChargePointStatusHelper.toString(charge_point->getConnectorStatus(id)));
        } else if (cmd == "authorize") {
            unsigned int id = 0;
            std::string tag;
            words >> id >> tag;
            std::string parent;
            const AuthorizationStatus status = charge_point->authorize(id, tag, parent);
            result(cmd, true, AuthorizationStatusHelper.toString(status) + " " + parent);
        } else if (cmd == "transaction") {
            unsigned int id = 0;
            words >> id;
            int transaction_id = 0;
            std::string tag;
            const bool ok = charge_point->getActiveTransaction(id, transaction_id, tag);
            result(cmd, ok, std::to_string(transaction_id) + " " + tag);
        } else if (cmd == "datatransfer") {
            std::string vendor;
            std::string message;
            words >> vendor >> message;
            const std::string data = rest(words);
            DataTransferStatus status = DataTransferStatus::Rejected;
            std::string response;
            const bool ok = charge_point->dataTransfer(vendor, message, data, status, response);
            result(cmd, ok, DataTransferStatusHelper.toString(status) + " " + response);
        } else if (cmd == "starttx") {
            unsigned int id = 0;
            std::string tag;
            words >> id >> tag;
            ocpp::chargepoint::IChargePoint* cp = charge_point.get();
            transaction_threads.emplace_back([cp, id, tag] {
                int transaction_id = 0;
                const AuthorizationStatus status = cp->startTransaction(id, tag, transaction_id);
                result("starttx", true,
                       std::to_string(id) + " " + AuthorizationStatusHelper.toString(status) + " " +
                           std::to_string(transaction_id));
            });
        } else if (cmd == "stoptx") {
            unsigned int id = 0;
            std::string tag;
            std::string reason;
            words >> id >> tag >> reason;
            ocpp::chargepoint::IChargePoint* cp = charge_point.get();
            transaction_threads.emplace_back([cp, id, tag, reason] {
                const Reason why = ReasonHelper.isValid(reason) ? ReasonHelper.fromString(reason) : Reason::Other;
                const bool ok = cp->stopTransaction(id, (tag == "-") ? std::string() : tag, why);
                result("stoptx", ok, std::to_string(id));
            });
        } else {
            result(cmd, false, "unknown command");
        }
    }
    joinTransactions();
    charge_point.reset();
    return 0;
}
