/*
 * Maps each error code to a fixed English phrase through one switch. The phrases are string
 * literals, so callers neither free nor copy them, and no state is shared between threads.
 */
#include "platform/core/error.h"

namespace vq {

const char* error_text(Error e) {
    switch (e) {
        case Error::OK:
            return "OK";
        case Error::FAILED:
            return "failed";
        case Error::BUSY:
            return "busy";
        case Error::INVALID_PARAMETER:
            return "invalid parameter";
        case Error::UNAVAILABLE:
            return "unavailable";
        case Error::UNAUTHORIZED:
            return "unauthorized";
        case Error::CANT_CONNECT:
            return "cannot connect";
        case Error::CANT_OPEN:
            return "cannot open";
        case Error::CANT_CREATE:
            return "cannot create";
        case Error::CANT_WRITE:
            return "cannot write";
        case Error::DOES_NOT_EXIST:
            return "does not exist";
        case Error::ALREADY_EXISTS:
            return "already exists";
        case Error::INVALID_DATA:
            return "invalid data";
        case Error::TIMEOUT:
            return "timed out";
        case Error::CONNECTION_ERROR:
            return "connection error";
        case Error::FILE_NOT_FOUND:
            return "file not found";
        case Error::OUT_OF_MEMORY:
            return "out of memory";
        case Error::PARSE_ERROR:
            return "parse error";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer. The
    // switch has no default label, which lets compilers that check enum switches warn when a new
    // code lacks a text.
    return "unknown error";
}

}  // namespace vq
