// Operating-system error numbers as texts and as Error values; any thread.
#pragma once

#include "util/result.hpp"

#include <string>

namespace fv {

std::string errno_text(int error_number);

// An I/O error: the system's text for `error_number`, kind Io unless given,
// and the number itself.
Error io_error(int error_number, ErrorKind kind = ErrorKind::Io);

}  // namespace fv
