// The one error enumeration every component returns, with the short texts that status lines print.
// Plain values, usable from any thread.
#pragma once

namespace vq {

enum class Error {
    OK = 0,
    FAILED,
    BUSY,
    INVALID_PARAMETER,
    UNAVAILABLE,
    UNAUTHORIZED,
    CANT_CONNECT,
    CANT_OPEN,
    CANT_CREATE,
    CANT_WRITE,
    DOES_NOT_EXIST,
    ALREADY_EXISTS,
    INVALID_DATA,
    TIMEOUT,
    CONNECTION_ERROR,
    FILE_NOT_FOUND,
    OUT_OF_MEMORY,
    PARSE_ERROR,
};

const char* error_text(Error e);

}  // namespace vq
