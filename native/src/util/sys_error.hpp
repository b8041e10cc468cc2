// Text of an operating-system error number, safe to call from any thread.
#pragma once

#include <string>

namespace fv {

std::string errno_text(int error_number);

}  // namespace fv
