/*
 * Gives the test process a session bus and a secret service of its own, kept in a temporary
 * folder. The first call to instance() starts dbus-daemon, reads its address, starts
 * gnome-keyring-daemon on it and points this process's environment there. The keyring daemon can
 * then be stopped and restarted while the bus, its address and the folder stay. Whether it is up
 * or gone is judged by who owns org.freedesktop.secrets on the bus.
 */
#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace fv::test {
namespace {

// start() puts the temporary folder in place of @DIR@. The bus picks the socket's name within it,
// which is why the address must be read back from the daemon.
constexpr const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs `argv` with `env`; `stdin_fd`/`stdout_fd` are dup'ed onto 0 and 1
// when not -1. Returns the child's pid.
// The daemons' other standard streams go to /dev/null: a daemon holding the
// test's output open would keep the test runner waiting after the test ends.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not close on exec, so the child keeps 0 and 1 while the
    // pipe's original descriptors vanish.
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The arrays point into the caller's strings, which outlive the call, and both must end in a
    // null pointer.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The program is searched for in this process's PATH, not the one in `env`. The error comes
    // back as the result, not in errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void stop(int pid) {
    // kill() with 0 or -1 would signal a whole group of processes, perhaps the test runner too.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A call that fails or takes more than two seconds counts as not owned.
bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Waits until the secret service's name is owned (or, `owned` false, free).
bool wait_for_secrets(GDBusConnection* bus, bool owned) {
    // 500 rounds of 20 ms: about ten seconds, plus the time of the calls.
    for (int i = 0; i < 500; ++i) {
        if (name_has_owner(bus, "org.freedesktop.secrets") == owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

PrivateKeyring& PrivateKeyring::instance() {
    // Built once, even if several threads ask at the same time. If the constructor throws, the
    // next call tries again.
    static PrivateKeyring keyring;
    return keyring;
}

PrivateKeyring::PrivateKeyring() {
    // No destructor runs for an object whose constructor threw, so daemons already started are
    // stopped here.
    try {
        start();
    } catch (...) {
        stop(m_keyring_pid);
        stop(m_bus_pid);
        throw;
    }
}

void PrivateKeyring::start() {
    // mkdtemp writes the final name into this array, so it cannot be a constant.
    char pattern[] = "/tmp/fv-keyring-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    namespace fs = std::filesystem;
    for (const char* sub : {"home", "data", "config", "run"})
        fs::create_directories(m_root + "/" + sub);
    fs::permissions(m_root + "/run", fs::perms::owner_all);
    std::string config = BUS_CONFIG;
    config.replace(config.find("@DIR@"), 5, m_root);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // bus reads it.
    std::ofstream(m_root + "/bus.conf") << config;

    // Both pipes close on exec, so a daemon holds only the end it was given
    // (a keyring daemon holding the write end would wait for its password forever).
    int address_pipe[2];
    if (::pipe2(address_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Built from scratch: the daemons inherit nothing from the user's session and keep their data
    // in the temporary folder.
    m_env = {"PATH=/usr/bin:/bin", "HOME=" + m_root + "/home", "XDG_DATA_HOME=" + m_root + "/data",
             "XDG_CONFIG_HOME=" + m_root + "/config", "XDG_RUNTIME_DIR=" + m_root + "/run"};
    // --nofork keeps the daemon under the pid returned here, which stop() needs; the address goes
    // to descriptor 1, the pipe.
    m_bus_pid = spawn(
        {"dbus-daemon", "--config-file=" + m_root + "/bus.conf", "--nofork", "--print-address=1"},
        m_env, -1, address_pipe[1]);
    ::close(address_pipe[1]);
    char buffer[512];
    std::string address;
    ssize_t n;
    // One read may bring only part of the line. With our write end closed, a daemon that dies ends
    // the loop instead of blocking it.
    while (address.find('\n') == std::string::npos &&
           (n = ::read(address_pipe[0], buffer, sizeof buffer)) > 0)
        address.append(buffer, static_cast<std::size_t>(n));
    ::close(address_pipe[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
    m_address = address.substr(0, address.find('\n'));

    start_daemon();

    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    GError* error = nullptr;
    // GIO shares one session connection per process, so the address must be set before anything
    // here first asks for it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string message = error ? error->message : "no bus";
        if (error) g_error_free(error);
        throw std::runtime_error("private bus unreachable: " + message);
    }
    // The bus is stopped before the process ends; that must not end it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool ready = wait_for_secrets(bus, true);
    if (!ready) throw std::runtime_error("gnome-keyring-daemon did not come up");
}

void PrivateKeyring::start_daemon() {
    int password_pipe[2];
    if (::pipe2(password_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env = m_env;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address);
    // --unlock takes the password from standard input up to its end, so the write end is closed
    // after the 13 bytes. The password stays the same, so a restarted daemon can open the keyring
    // of the one before.
    m_keyring_pid =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
              password_pipe[0], -1);
    ::close(password_pipe[0]);
    (void)!::write(password_pipe[1], "test-password", 13);
    ::close(password_pipe[1]);
}

void PrivateKeyring::stop_keyring() {
    stop(m_keyring_pid);
    // The destructor must not signal this pid again, as the system may have given it to another
    // process.
    m_keyring_pid = -1;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool gone = bus && wait_for_secrets(bus, false);
    if (bus) g_object_unref(bus);
    if (!gone) throw std::runtime_error("gnome-keyring-daemon did not go away");
}

// Call only after stop_keyring(): start_daemon() overwrites the pid, and a daemon still running
// would no longer be stopped. The new one uses the same folder and bus address.
void PrivateKeyring::restart_keyring() {
    start_daemon();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool ready = bus && wait_for_secrets(bus, true);
    if (bus) g_object_unref(bus);
    if (!ready) throw std::runtime_error("gnome-keyring-daemon did not come up");
}

PrivateKeyring::~PrivateKeyring() {
    stop(m_keyring_pid);
    stop(m_bus_pid);
    // A destructor must not throw, so a folder that cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

}  // namespace fv::test
