// The window's command permissions: which of the framework's own services the
// page may call. The program's own commands are not subject to them.
#pragma once

#include <string>
#include <string_view>

namespace fv::platform {

// Where the calling content came from. Only content served from the packed
// assets (our scheme) is ever granted anything.
enum class ContentOrigin { Local, Remote };

// Whether `window_label` showing content of `origin` may call `command` of
// framework service `service` (e.g. "autostart", "is_enabled").
bool is_permitted(std::string_view window_label, ContentOrigin origin, std::string_view service,
                  std::string_view command);

// The bridge's text for a refused call.
std::string refusal_text(std::string_view service, std::string_view command);

}  // namespace fv::platform
