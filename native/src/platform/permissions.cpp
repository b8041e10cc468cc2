#include "platform/permissions.hpp"

#include <algorithm>
#include <array>

namespace fv::platform {

namespace {

struct Grant {
    std::string_view service;
    std::string_view command;
};

// The one grant, for the window "main": the default sets of the core services
// (read-only queries; nothing that shows, hides, moves or focuses a window),
// start at log-in, dialogs and notifications. Nothing of the updater: updates
// reach the native side only through the program's own commands.
constexpr std::string_view GRANTED_WINDOW = "main";
constexpr std::array GRANTS{
    Grant{"app", "version"},
    Grant{"app", "name"},
    Grant{"app", "identifier"},
    Grant{"autostart", "enable"},
    Grant{"autostart", "disable"},
    Grant{"autostart", "is_enabled"},
    Grant{"dialog", "open"},
    Grant{"dialog", "message"},
    Grant{"event", "listen"},
    Grant{"event", "unlisten"},
    Grant{"notification", "notify"},
    Grant{"notification", "is_permission_granted"},
    Grant{"notification", "request_permission"},
    Grant{"window", "title"},
    Grant{"window", "is_visible"},
    Grant{"window", "is_focused"},
    Grant{"window", "inner_size"},
    Grant{"window", "theme"},
};

}  // namespace

bool is_permitted(std::string_view window_label, ContentOrigin origin, std::string_view service,
                  std::string_view command) {
    if (origin != ContentOrigin::Local || window_label != GRANTED_WINDOW) return false;
    return std::ranges::any_of(GRANTS, [&](const Grant& grant) {
        return grant.service == service && grant.command == command;
    });
}

std::string refusal_text(std::string_view service, std::string_view command) {
    std::string text(service);
    text += '.';
    text += command;
    text += " not allowed: the window's permissions do not grant it";
    return text;
}

}  // namespace fv::platform
