/*
 * Runs a throwaway sshd for tests. The constructor makes host and client ed25519 keys with
 * ssh-keygen, then writes authorized_keys, a locked-down sshd_config and a known_hosts entry into
 * its TempDir, picks a free loopback port and starts the server. `start` launches sshd in the
 * foreground as a Subprocess and polls until it greets on the port. `stop` freezes sshd, kills its
 * descendants until none remain, then kills and reaps it. The log that -E writes feeds both the
 * failure messages and the login count.
 */
#include "support/SshServer.hpp"

#include <csignal>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Loopback.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunProgram.hpp"
#include "support/WaitUntil.hpp"

namespace pellux::test {

namespace {

constexpr const char* sshd = "/usr/sbin/sshd";

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void makeKey(const std::filesystem::path& path) {
    const auto made = runProgram("/usr/bin/ssh-keygen",
                                 {"-q", "-t", "ed25519", "-N", "", "-C", "pellux-test", "-f", path.string()}, "");
    if (made.exitStatus != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
}

/// Whether the server at `port` sends its identification line, the sign
/// that it accepts connections and can start sessions.
bool greets(int port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    std::string seen;
    char buffer[256];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // Each read waits at most 2 s, and reading stops at the first line feed.
        if (::poll(&pfd, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    // An SSH-2 server opens every connection with a line starting "SSH-2.0-".
    return seen.starts_with("SSH-2.0-");
}

void killAll(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

} // namespace

SshServer::SshServer() {
    // The effective user is the one AllowUsers admits and that every login uses.
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr) throw std::runtime_error("this user has no name to log in as");
    user_ = entry->pw_name;
    // Privilege separation needs its empty directory when sshd runs as
    // root; an unprivileged sshd does without.
    if (::geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
        std::filesystem::create_directories("/run/sshd");
        ::chmod("/run/sshd", 0755);
    }

    const auto hostKey = dir_ / "host_ed25519";
    clientKey_ = dir_ / "client_ed25519";
    makeKey(hostKey);
    makeKey(clientKey_);
    // Only the client's public key is authorized, so no other key can log in.
    writeFile(dir_ / "authorized_keys", contentOf(clientKey_.string() + ".pub"));

    // The port is kept in `port_`, so a later `start` listens on the same port.
    port_ = freeLoopbackPort();
    config_ = dir_ / "sshd_config";
    log_ = dir_ / "sshd.log";
    // Only public-key logins by this one user are allowed. StrictModes is off so the files' owners
    // and modes in the temporary folder are not checked, and forwarding is disabled.
    writeFile(config_, "Port " + std::to_string(port_) +
                           "\n"
                           "ListenAddress 127.0.0.1\n"
                           "HostKey " +
                           hostKey.string() +
                           "\n"
                           "PidFile " +
                           (dir_ / "sshd.pid").string() +
                           "\n"
                           "AuthorizedKeysFile " +
                           (dir_ / "authorized_keys").string() +
                           "\n"
                           "AllowUsers " +
                           user_ +
                           "\n"
                           "StrictModes no\n"
                           "UsePAM no\n"
                           "PermitRootLogin prohibit-password\n"
                           "AuthenticationMethods publickey\n"
                           "PasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\n"
                           "PermitUserEnvironment no\n"
                           "AllowTcpForwarding no\n"
                           "X11Forwarding no\n"
                           "PrintMotd no\n"
                           "LogLevel VERBOSE\n");
    // The host key under the name ssh looks up for a non-standard port.
    knownHosts_ = dir_ / "known_hosts";
    // ssh names a host on a port other than 22 as "[host]:port". The .pub line supplies the key
    // type, the key and a line feed.
    writeFile(knownHosts_, "[127.0.0.1]:" + std::to_string(port_) + " " + contentOf(hostKey.string() + ".pub"));
    start();
}

SshServer::~SshServer() { stop(); }

std::string SshServer::destination() const { return user_ + "@127.0.0.1"; }

std::vector<std::string> SshServer::sshOptions() const {
    // -F /dev/null keeps the user's own ssh configuration out.
    return {"-p", std::to_string(port_),
            "-F", "/dev/null",
            "-i", clientKey_.string(),
            "-o", "IdentitiesOnly=yes",
            "-o", "IdentityAgent=none",
            "-o", "UserKnownHostsFile=" + knownHosts_.string(),
            "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes"};
}

MachineSettings SshServer::machine(const std::string& name, const std::string& remoteCommand) const {
    MachineSettings m;
    m.name = name;
    m.ssh = destination();
    m.sshOptions = sshOptions();
    m.remoteCommand = remoteCommand;
    return m;
}

void SshServer::start() {
    // Calling start while sshd is running does nothing.
    if (process_) return;
    // -D keeps it in the foreground as this process's child; -E keeps its
    // log (and its connections' logs) beside it.
    auto started =
        Subprocess::start({sshd, "-D", "-E", log_.string(), "-f", config_.string()}, {.dieWithParent = true});
    if (!started) throw std::runtime_error(std::string("cannot start ") + sshd);
    process_.emplace(std::move(*started));
    waitUntilAnswering();
}

void SshServer::waitUntilAnswering() {
    bool exited = false;
    const bool up = waitUntil(
        [&] {
            // A true result from tryWait is taken to mean sshd has exited, for example over a bad
            // setting, which ends the wait early.
            if (process_->tryWait()) {
                exited = true;
                return true;
            }
            return greets(port_);
        },
        15);
    // `up` is false when 15 s passed without a greeting.
    if (up && !exited) return;
    // The process is dropped before throwing, so `running` reports false and a later `start` can
    // try again.
    process_.reset();
    throw std::runtime_error("sshd did not start on port " + std::to_string(port_) + ":\n" + log());
}

void SshServer::stop() {
    if (!process_) return;
    // Stopped, the listener accepts nobody while its children are ended;
    // a child killed after its parent would be another parent's child.
    process_->signal(SIGSTOP);
    // The scan and kill repeat until a scan finds no descendants, for at most 10 s.
    waitUntil(
        [&] {
            const auto children = ProcessTable::descendants(process_->pid());
            killAll(children);
            return children.empty();
        },
        10);
    // SIGKILL ends even a stopped process, and `wait` then reaps it.
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
}

int SshServer::dropConnections() {
    if (!process_) return 0;
    int killed = 0;
    // Only the server's own processes: the commands it started keep
    // running and find their output gone, as after a lost connection.
    for (const pid_t pid : ProcessTable::descendants(process_->pid()))
        if (ProcessTable::name(pid) == "sshd" && ::kill(pid, SIGKILL) == 0) ++killed;
    return killed;
}

int SshServer::acceptedLogins() const {
    const std::string text = log();
    int count = 0;
    // The search restarts one character past each hit, so every "Accepted publickey" line in the
    // whole log file is counted.
    for (auto at = text.find("Accepted publickey"); at != std::string::npos;
         at = text.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

// The result is empty when the log file does not exist yet.
std::string SshServer::log() const { return contentOf(log_); }

} // namespace pellux::test
