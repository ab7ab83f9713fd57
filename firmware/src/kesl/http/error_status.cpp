#include "kesl/http/error_status.h"

const char* errorToStatusString(zyl::ErrorE error) {
    using E = zyl::ErrorE;
    switch (error) {
        case E::Ok:
            return "ok";
        case E::PermissionError:
        case E::NotAuthorized:
            return "unauthorized";
        case E::InvalidArgument:
        case E::ArgumentOutOfRange:
        case E::ValueOutOfRange:
        case E::MissingArgument:
        case E::InvalidParam:
            return "invalid_arguments";
        case E::MaximumItemCountReached:
        case E::TooMuchItems:
            return "resource_limit_reached";
        case E::ItemDoesNotExist:
        case E::NotFound:
            return "resource_not_found";
        case E::OperationNotInProgress:
            return "operation_not_in_progress";
        case E::OperationTimedOut:
        case E::Timeout:
            return "timeout";
        case E::ConnectionError:
        case E::ConnectionClosed:
        case E::ConnectionRefused:
        case E::ConnectionReset:
            return "device_offline";
        case E::InvalidRequest:
        case E::InvalidData:
        case E::InvalidDataFormat:
            return "invalid_request";
        case E::InvalidState:
            return "invalid_state";
        case E::RequestDenied:
            return "request_denied";
        case E::UnknownCommand:
            return "unknown_command";
        default:
            return "general_error";
    }
}
