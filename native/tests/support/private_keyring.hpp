// A private session bus with a gnome-keyring daemon on it, unlocked with a
// test password, for tests of the secret store. The user's own keyring is
// never reached: the process's DBUS_SESSION_BUS_ADDRESS points at the
// private bus for as long as the process lives.
#pragma once

#include <string>
#include <vector>

namespace fv::test {

class PrivateKeyring {
public:
    // Starts the bus and the daemon the first time it is called (once per
    // process: the GLib session-bus connection is a process-wide singleton).
    // Fails the calling test when they cannot start.
    static PrivateKeyring& instance();

    const std::string& bus_address() const { return m_address; }

    // Stops the keyring daemon (the secret service is then absent from the
    // bus) and starts it again on the same unlocked keyring.
    void stop_keyring();
    void restart_keyring();

    ~PrivateKeyring();

private:
    PrivateKeyring();
    void start();
    void start_daemon();
    std::string m_root;
    std::vector<std::string> m_env;
    std::string m_address;
    int m_bus_pid = -1;
    int m_keyring_pid = -1;
};

}  // namespace fv::test
