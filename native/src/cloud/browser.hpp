// Browser: the seam to the desktop's default web browser, where the
// authorization sends the user. The platform layer implements it; headless
// programs have none, and tests use a fake.
#pragma once

#include "util/result.hpp"

#include <string>

namespace fv::cloud {

class Browser {
public:
    virtual ~Browser() = default;
    // Hands `url` to the desktop's default browser and returns once it is
    // handed over, not when the page has loaded; an error carries the
    // system's text. Called from the flow's worker thread.
    virtual Result<void> open(const std::string& url) = 0;
};

}  // namespace fv::cloud
