#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "foundation/MachineSettings.hpp"
#include "platform/Subprocess.hpp"
#include "support/TempDir.hpp"

namespace pellux::test {

/// A real OpenSSH server (/usr/sbin/sshd) on a free loopback port, as a
/// user's dev box would run it, for tests that reach other machines through
/// ssh. Everything it needs lives in its own temporary folder: a fresh
/// ed25519 host key, a client key that alone may log in, the known_hosts
/// file that names the host key (so host-key checking stays on), its
/// settings, its log and its pid file. Logins are as this process's user:
/// as root it runs with privilege separation (creating /run/sshd when
/// missing), as anyone else it runs unprivileged and admits that user only.
///
/// Construction waits until the server answers and throws
/// std::runtime_error (with its log) when it does not. The server, every
/// connection it serves and every command started through them are killed
/// when the object goes.
class SshServer {
public:
    SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer();

    int port() const { return port_; }
    /// "<user>@127.0.0.1".
    std::string destination() const;
    /// The arguments ssh needs to log in here and nowhere else: the port,
    /// the client key with no agent and no other identities, no user or
    /// system ssh configuration, and this server's known_hosts with strict
    /// checking.
    std::vector<std::string> sshOptions() const;
    /// A machine entry that reaches this server and runs `remoteCommand`.
    MachineSettings machine(const std::string& name, const std::string& remoteCommand) const;

    const std::filesystem::path& knownHosts() const { return knownHosts_; }
    /// Where this server keeps its files; the tests' remote homes may live
    /// here too.
    const TempDir& dir() const { return dir_; }

    /// Starts the server again on the same port after `stop`; waits as the
    /// constructor does.
    void start();
    /// Kills the server, its connections and the commands they run.
    void stop();
    bool running() const { return process_.has_value(); }

    /// Drops every open connection by killing its sshd processes: the
    /// clients see the connection end, the commands they ran lose their
    /// output, and the server stays up for the next login. The number of
    /// processes killed.
    int dropConnections();

    /// How many logins the server has accepted since it was built.
    int acceptedLogins() const;
    /// The server's log, for a failing test's message.
    std::string log() const;

private:
    void waitUntilAnswering();

    TempDir dir_;
    std::string user_;
    int port_ = 0;
    std::filesystem::path config_;
    std::filesystem::path clientKey_;
    std::filesystem::path knownHosts_;
    std::filesystem::path log_;
    std::optional<Subprocess> process_;
};

} // namespace pellux::test
