/*
 * Manages the desktop entry that starts the program at log-in. The file itself is the only state:
 * enabling writes it, disabling removes it, and the query checks that it exists, each working out
 * the path anew from the environment. Failures come back as errors with a prefix that names the
 * step.
 */
#include "platform/autostart.hpp"

#include "platform/app_config.hpp"
#include "util/file_ops.hpp"

#include <cstdlib>
#include <system_error>

namespace fv::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> config_home() {
    // A relative value is ignored, as is an empty one, so the entry's place never depends on the
    // working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
        xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return make_error("Failed to find the configuration directory", ErrorKind::NotFound);
}

// Desktop entries give Exec as a list of possibly quoted arguments inside a
// string value: quote what a shell would split or expand, then apply the
// string escapes, and keep '%' away from field-code expansion.
std::string exec_argument(std::string_view arg) {
    // Characters that force the whole argument into double quotes. Inside the quotes only the
    // double quote, backtick, dollar sign and backslash also need a backslash.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    if (arg.find_first_of(reserved) == std::string_view::npos) {
        out = arg;
    } else {
        out += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // The second pass must run after the quoting, because it also doubles the backslashes that
    // quoting added: /a$b becomes "/a\$b" and then "/a\\$b". A reader undoes the two layers in the
    // opposite order. A path without reserved characters still passes through here, so /opt/50%
    // becomes /opt/50%%.
    std::string escaped;
    for (char c : out) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '%')
            escaped += "%%";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

Result<fs::path> autostart_entry_path() {
    auto home = TRY(config_home());
    return home / "autostart" / (std::string(PRODUCT_NAME) + ".desktop");
}

std::string autostart_entry_text(const fs::path& program) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + std::string(PRODUCT_NAME) + "\n";
    text += "Comment=" + std::string(PRODUCT_NAME) + " startup script\n";
    // Only the program path goes through the quoting; the argument is a fixed plain word that
    // needs none.
    text +=
        "Exec=" + exec_argument(program.string()) + " " + std::string(AUTOSTART_ARGUMENT) + "\n";
    text += "StartupNotify=false\n";
    text += "Terminal=false\n";
    return text;
}

Result<bool> autostart_is_enabled() {
    auto path = TRY(autostart_entry_path());
    std::error_code ec;
    const bool exists = fs::is_regular_file(path, ec);
    // A missing entry may also be reported through ec; that is the answer "not enabled", not a
    // failure. Other errors, such as a denied folder, are passed on.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return make_error("Failed to read the autostart entry: " + ec.message(), ErrorKind::Io);
    return exists;
}

Result<void> autostart_enable(const fs::path& program) {
    auto path = TRY(autostart_entry_path());
    std::error_code ec;
    // On a new account the autostart folder may not exist yet; one that already exists is not an
    // error.
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return make_error("Failed to create the autostart folder: " + ec.message(), ErrorKind::Io);
    // Written beside the entry and renamed, so a session that starts
    // meanwhile never reads half an entry. Readable like any desktop entry.
    auto written = write_durable(path, autostart_entry_text(program), system_file_ops(), 0644);
    if (!written) return written.error().prefixed("Failed to write the autostart entry: ");
    return ok();
}

Result<void> autostart_disable() {
    auto path = TRY(autostart_entry_path());
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return make_error("Failed to remove the autostart entry: " + ec.message(), ErrorKind::Io);
    return ok();
}

Result<fs::path> current_program_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("Failed to find the program's path: " + ec.message(), ErrorKind::Io);
    return path;
}

}  // namespace fv::platform
