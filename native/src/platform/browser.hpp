// The desktop's default web browser, reached through GIO's handler for the
// URL's scheme: what the cloud authorization opens its sign-in page with.
#pragma once

#include "cloud/browser.hpp"

namespace fv::platform {

// Keeps no state; callable from any thread (GIO's launch needs no main loop).
class DesktopBrowser final : public cloud::Browser {
public:
    Result<void> open(const std::string& url) override;
};

}  // namespace fv::platform
