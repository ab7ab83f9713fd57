#pragma once

#include <fmt/format.h>

#include <cstdint>

namespace zyl {

// Result code of the platform library and the firmware: 1 is success, 0 is never used.
enum class ErrorE : uint32_t {
    Ok = 1,
    FileNotOpen = 2,
    WriteError = 3,
    ReadError = 4,
    FormatError = 5,
    PermissionError = 6,
    InvalidArgument = 7,
    ArgumentOutOfRange = 8,
    UnknownError = 9,
    BusError = 10,
    ValueOutOfRange = 11,
    Assert = 12,
    MaximumItemCountReached = 13,
    ItemAlreadyExists = 14,
    ItemDoesNotExist = 15,
    NoDeviceID = 16,
    UnknownDeviceID = 17,
    Busy = 18,
    UnsupportedDevice = 19,
    InvalidConfig = 20,
    UnsupportedDeviceProtocolVersion = 21,
    DeviceInformationGetFailed = 22,
    DeviceInformationSetFailed = 23,
    OperationInProgress = 24,
    OperationNotInProgress = 25,
    OperationTimedOut = 26,
    InvalidChecksum = 27,
    ConnectionError = 28,
    ExternalDeviceError = 29,
    ValueDoesNotMatch = 30,
    OperationCanceled = 31,
    DeviceNotReadyForOperation = 32,
    Overflow = 33,
    DeviceNotAvailable = 34,
    NotFound = 35,
    InvalidRequest = 36,
    ExecutionError = 37,
    NoData = 38,
    Repeat = 39,
    InvalidState = 40,
    InvalidDataType = 41,
    InvalidDataSize = 42,
    InvalidData = 43,
    InvalidDataFormat = 44,
    RequestDenied = 45,
    UnexpectedResponse = 46,
    FilesystemError = 47,
    MissingArgument = 48,
    NotAuthorized = 49,
    NotSupported = 50,
    TooLarge = 51,
    NotImplemented = 52,
    UnknownCommand = 53,
    TooMuchItems = 54,
    SSLError = 55,
    SSLInitError = 56,
    SSLNotReady = 57,
    SSLMethodError = 58,
    SSLContextError = 59,
    SSLCipherError = 60,
    SSLCertError = 61,
    SSLFDError = 62,
    AllocError = 63,
    NotInitialized = 64,
    SocketInErrorState = 65,
    InvalidParam = 66,
    InvalidSocket = 67,
    UnsupportedParamCombination = 68,
    UnsupportedParam = 69,
    ConnectionClosed = 70,
    ConnectionRefused = 71,
    ConnectionReset = 72,
    ConnectionForciblyClosed = 73,
    OpWouldBlock = 74,
    NoNetwork = 75,
    UnsupportedFunction = 76,
    InconsistentAddress = 77,
    NetworkDown = 78,
    NetworkNotReachable = 79,
    HostNotFound = 80,
    NoSocket = 81,
    AddressFamilyNotSupported = 82,
    ParserError = 83,
    Timeout = 84,
    ProtocolError = 85,
    CRCError = 86,
    NotConfigSynced = 87,
};

inline bool isOk(ErrorE e) { return e == ErrorE::Ok; }

}  // namespace zyl

// Enumerator name of a result code, "Unknown" for values outside 1..87.
const char* zylErrorToString(zyl::ErrorE value);

// Formats a result code as its enumerator name.
template <>
struct fmt::formatter<zyl::ErrorE> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(zyl::ErrorE value, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(zylErrorToString(value)), ctx);
    }
};
