#include "util/sys_error.hpp"

#include <string.h>

namespace fv {

std::string errno_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be `buffer`.
    return std::string(::strerror_r(error_number, buffer, sizeof buffer));
}

Error io_error(int error_number, ErrorKind kind) {
    return Error{errno_text(error_number), kind, error_number};
}

}  // namespace fv
