// DESFire card authentication relayed through the cloud: the cloud computes, the station carries
// the card's APDUs through the TWN4 reader.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kesl/cloud/cloud_com_adapter.h"
#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"

namespace kesl {

using nlohmann::json;
using zyl::ErrorE;

namespace {

constexpr uint32_t kNoStatus = 0xFFFFFFFFu;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters per byte from the start; a trailing single character is dropped. False for a
// pair that is not hexadecimal.
bool hexToBytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

std::string bytesToHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

const json* dataObject(const json& response) {
    if (!response.is_object()) return nullptr;
    const auto data = response.find("data");
    return data != response.end() && data->is_object() ? &*data : nullptr;
}

bool statusIs(const json& data, const char* word) {
    const auto status = data.find("status");
    return status != data.end() && status->is_string() && status->get<std::string>() == word;
}

}  // namespace

void CloudStreamClient::_desfireReject(bool reconnect) {
    rfid::RFIDManager::instance().handleServerVerificationResult(m_desfireUid, false);
    m_desfireStep = 0;
    _setState(reconnect ? StateE::Connect : StateE::Idle);
}

void CloudStreamClient::stateDesfireAuth() {
    rfid::RFIDManager& cards = rfid::RFIDManager::instance();
    if (m_desfireStep == 0) {
        rfid::RFIDManager::PendingVerification pending;
        if (!cards.getPendingServerVerification(pending)) {
            _setState(StateE::Idle);
            return;
        }
        if (!pending.isDesfire) {
            LOG_WARN("Non-DESFire card [{}] in DESFire auth path — rejecting", cloudcmd::maskUid(pending.uid));
            cards.handleServerVerificationResult(pending.uid, false);
            _setState(StateE::Idle);
            return;
        }
        m_desfireUid = pending.uid;
        LOG_DEBUG("DESFire auth: starting for card [{}]", cloudcmd::maskUid(m_desfireUid));
        const json first = {{"cmd", "rfid_desfire_auth"},
                            {"args", {{"step", "auth_first"}, {"uid", m_desfireUid.c_str()}}}};
        const ErrorE sent = m_socket->sendRequest(first);
        if (sent == ErrorE::ConnectionError) {
            LOG_WARN("DESFire auth: connection error sending auth_first");
            return _desfireReject(true);
        }
        if (sent != ErrorE::Ok) {
            LOG_ERROR("DESFire auth: failed to send auth_first to DCS");
            return _desfireReject(false);
        }
        m_desfireStep = 1;
        return;
    }
    json response;
    uint32_t status = kNoStatus;
    const ErrorE received = m_socket->recvResponseWait(response, status, m_timing.responseTimeoutMs);
    if (m_desfireStep == 1) {
        if (received == ErrorE::ConnectionError) {
            LOG_WARN("DESFire auth: connection error receiving auth_first response");
            return _desfireReject(true);
        }
        if (received != ErrorE::Ok) {
            LOG_ERROR("DESFire auth: failed to receive auth_first response from DCS");
            return _desfireReject(false);
        }
        const json* data = dataObject(response);
        if (data == nullptr) {
            LOG_ERROR("DESFire auth: no data object in auth_first response");
            return _desfireReject(false);
        }
        if (statusIs(*data, "rejected")) {
            LOG_WARN("DESFire auth: DCS rejected card [{}] at auth_first", cloudcmd::maskUid(m_desfireUid));
            return _desfireReject(false);
        }
        const auto apduText = data->find("apdu");
        std::vector<uint8_t> apdu;
        if (apduText == data->end() || !apduText->is_string() || !hexToBytes(apduText->get<std::string>(), apdu) ||
            apdu.empty()) {
            LOG_ERROR("DESFire auth: no APDU in DCS auth_first response");
            return _desfireReject(false);
        }
        std::vector<uint8_t> answer;
        if (!cards.exchangeAPDU(apdu, answer) || answer.empty()) {
            LOG_ERROR("DESFire auth: APDU exchange with card failed");
            return _desfireReject(false);
        }
        const json verify = {
            {"cmd", "rfid_desfire_auth"},
            {"args", {{"step", "auth_verify"}, {"uid", m_desfireUid.c_str()}, {"card_response", bytesToHex(answer)}}}};
        const ErrorE sent = m_socket->sendRequest(verify);
        if (sent == ErrorE::ConnectionError) {
            LOG_WARN("DESFire auth: connection error sending auth_verify");
            return _desfireReject(true);
        }
        if (sent != ErrorE::Ok) {
            LOG_ERROR("DESFire auth: failed to send auth_verify to DCS");
            return _desfireReject(false);
        }
        m_desfireStep = 2;
        return;
    }
    if (received == ErrorE::ConnectionError) {
        LOG_WARN("DESFire auth: connection error receiving auth_verify response");
        return _desfireReject(true);
    }
    if (received != ErrorE::Ok) {
        LOG_ERROR("DESFire auth: failed to receive auth_verify response from DCS");
        return _desfireReject(false);
    }
    const json* data = dataObject(response);
    const bool accepted = data != nullptr && statusIs(*data, "accepted");
    if (accepted) {
        LOG_INFO("DESFire auth: card [{}] accepted by DCS", cloudcmd::maskUid(m_desfireUid));
    } else {
        LOG_WARN("DESFire auth: card [{}] rejected by DCS", cloudcmd::maskUid(m_desfireUid));
    }
    cards.handleServerVerificationResult(m_desfireUid, accepted);
    m_desfireStep = 0;
    _setState(StateE::Idle);
}

}  // namespace kesl
