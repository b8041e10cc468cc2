// The built-in application configuration: product identity, the one window,
// the page's content security policy and the updater's data. Fixed at build
// time; nothing here is read from a file at run time.
#pragma once

#include <string_view>

namespace fv::platform {

inline constexpr std::string_view PRODUCT_NAME = "FerroVane";
inline constexpr std::string_view VERSION = FV_VERSION;  // project(VERSION) in CMakeLists.txt
inline constexpr std::string_view IDENTIFIER = "com.ferrovane.desktop";
inline constexpr std::string_view DESCRIPTION =
    "FerroVane - Smart folder backup to external drives and cloud";
inline constexpr std::string_view PACKAGE_NAME = "ferrovane";

// Our own URL scheme: the page and everything it loads come from it.
inline constexpr std::string_view SCHEME = "ferrovane";
inline constexpr std::string_view ORIGIN = "ferrovane://localhost";
inline constexpr std::string_view START_PAGE = "ferrovane://localhost/index.html";

struct WindowSettings {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
};

inline constexpr WindowSettings MAIN_WINDOW{
    .label = "main",
    .title = PRODUCT_NAME,
    .width = 1080,
    .height = 704,
    .min_width = 820,
    .min_height = 560,
};

// The page's base policy; the script hashes of the packed assets are added to
// script-src when the document is served.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost; img-src 'self' data:";

// The argument the start-at-log-in entry passes; the program opens its window
// visible all the same.
inline constexpr std::string_view AUTOSTART_ARGUMENT = "--minimized";

// Updater data, kept for the update flow. Both are build settings (see
// native/src/platform/CMakeLists); the private half of the key never enters
// the program.
inline constexpr std::string_view UPDATE_PATH = "/showcase/apps/ferrovane/latest.json";
std::string_view update_endpoint();    // "https://<host>/showcase/apps/ferrovane/latest.json"
std::string_view update_public_key();  // base64 of the minisign public-key file

}  // namespace fv::platform
