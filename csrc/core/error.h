// Exceptions of the core. The bindings translate each to the Python exception
// of the same name (all derive from Python's Exception), keeping the message.
#pragma once

#include <stdexcept>
#include <string>

namespace tv {

struct Error : std::runtime_error {  // -> RuntimeError
    using std::runtime_error::runtime_error;
};
struct ValueError : Error {
    using Error::Error;
};
struct TypeError : Error {
    using Error::Error;
};
struct IndexError : Error {
    using Error::Error;
};
struct NotImplementedError : Error {
    using Error::Error;
};
// A number that does not fit the type it must be stored in.
struct OverflowError : Error {
    using Error::Error;
};

// TV_CHECK(cond, ValueError, "message " + std::to_string(x));
#define TV_CHECK(cond, Kind, msg)          \
    do {                                   \
        if (!(cond)) throw ::tv::Kind(msg); \
    } while (0)

}  // namespace tv
