#include "platform/Subprocess.hpp"

#include "platform/OpenFileLimit.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellux {

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

/// Makes `fd` the descriptor `target` in the child, kept open across exec.
void moveTo(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

/// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const std::vector<char*>& argv, const Subprocess::Options& options, pid_t parent,
                            const rlimit* fileLimit, int stdinFd, int stdoutFd, int stderrFd, int errorFd) {
    if (options.ownProcessGroup) ::setpgid(0, 0);
    if (options.dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request took effect.
        if (::getppid() != parent) ::_exit(127);
    }
    // Signal dispositions and the mask are inherited; give the program the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (fileLimit != nullptr) ::setrlimit(RLIMIT_NOFILE, fileLimit);

    const int devNull = ::open("/dev/null", O_RDWR);
    moveTo(stdinFd >= 0 ? stdinFd : devNull, STDIN_FILENO);
    moveTo(stdoutFd >= 0 ? stdoutFd : devNull, STDOUT_FILENO);
    moveTo(stderrFd >= 0 ? stderrFd : devNull, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    const int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

/// The process group of the supervised run, for the signal handler below.
volatile sig_atomic_t supervisedGroup = 0;

extern "C" void killGroupAndDie(int sig) {
    if (supervisedGroup > 0) ::kill(-static_cast<pid_t>(supervisedGroup), SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

/// While alive: a SIGTERM, SIGINT or SIGHUP that ends this process takes the
/// supervised child's whole group with it (the kernel's parent-death signal
/// only reaches the child itself), and SIGPIPE is ignored so that a child
/// that does not read its input cannot kill this process.
class GroupSignalGuard {
public:
    GroupSignalGuard() {
        supervisedGroup = 0;
        struct sigaction action {};
        action.sa_handler = killGroupAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &savedPipe_);
    }
    GroupSignalGuard(const GroupSignalGuard&) = delete;
    GroupSignalGuard& operator=(const GroupSignalGuard&) = delete;
    ~GroupSignalGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
        ::sigaction(SIGPIPE, &savedPipe_, nullptr);
        supervisedGroup = 0;
    }

    void cover(pid_t group) { supervisedGroup = group; }
    /// Once the child is reaped its group id may be reused: never signal it again.
    void release() { supervisedGroup = 0; }

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction saved_[3] {};
    struct sigaction savedPipe_ {};
};

/// Feeds the input and reads the output in one poll loop, so neither side
/// can block the other, until the output closes or the kill deadline.
std::string exchange(Subprocess& child, std::string_view input, Watchdog& watchdog) {
    std::string output;
    std::size_t written = 0;
    if (input.empty()) child.stdinPipe().reset();
    for (;;) {
        const int wait = watchdog.check(child);
        if (watchdog.killed()) break; // a background child may hold the pipe forever
        pollfd fds[2] = {{child.stdoutPipe().get(), POLLIN, 0}, {child.stdinPipe().get(), POLLOUT, 0}};
        const nfds_t count = child.stdinPipe() ? 2 : 1;
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(child.stdinPipe().get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // The child stopped reading (EPIPE) or took everything: close
            // our end so that it sees the end of its input.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) child.stdinPipe().reset();
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            char buffer[65536];
            const ssize_t n = ::read(child.stdoutPipe().get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    return output;
}

/// Waits for the child to end, still keeping the deadlines.
int reap(Subprocess& child, Watchdog& watchdog) {
    for (;;) {
        if (const auto status = child.tryWait()) return *status;
        const int wait = watchdog.check(child);
        if (watchdog.killed()) return child.wait();
        ::poll(nullptr, 0, std::min(wait, 10));
    }
}

} // namespace

std::optional<Subprocess> Subprocess::start(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe in, out, err, exec;
    if ((options.pipeStdin && !in.open()) || (options.pipeStdout && !out.open()) ||
        (options.pipeStderr && !err.open()) || !exec.open())
        return std::nullopt;

    // The soft limit on open files this process had before it raised its
    // own, worked out here: the child may only make async-signal-safe calls.
    rlimit fileLimit{};
    const auto childSoft = OpenFileLimit::forChildren();
    const bool limitFiles = childSoft && ::getrlimit(RLIMIT_NOFILE, &fileLimit) == 0;
    if (limitFiles) fileLimit.rlim_cur = std::min(*childSoft, fileLimit.rlim_max);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0)
        execChild(args, options, parent, limitFiles ? &fileLimit : nullptr, options.pipeStdin ? in.read.get() : -1,
                  options.pipeStdout ? out.write.get() : -1, options.pipeStderr ? err.write.get() : -1,
                  exec.write.get());

    // Set the group from this side too, so that signalling the group works
    // even before the child has run.
    if (options.ownProcessGroup) ::setpgid(pid, pid);
    Subprocess child(pid, options.ownProcessGroup);
    exec.write.reset();
    in.read.reset();
    out.write.reset();
    err.write.reset();

    // The exec pipe closes on a successful exec; an errno arrives if it failed.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(exec.read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        child.wait();
        return std::nullopt;
    }
    child.stdin_ = std::move(in.write);
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    return child;
}

Subprocess::Outcome Subprocess::run(const std::vector<std::string>& argv, std::string_view input,
                                    const Watchdog::Limits& limits, const Clock& clock) {
    // Handlers go in before the child exists, so no signal can slip between.
    GroupSignalGuard guard;
    auto child = start(argv, {.pipeStdin = true, .pipeStdout = true, .ownProcessGroup = true, .dieWithParent = true});
    if (!child) return {};
    guard.cover(child->pid());
    // Non-blocking input: a full pipe must not stall the loop.
    ::fcntl(child->stdinPipe().get(), F_SETFL, O_NONBLOCK);

    Watchdog watchdog(limits, clock);
    Outcome outcome;
    outcome.output = exchange(*child, input, watchdog);
    child->stdinPipe().reset();
    child->stdoutPipe().reset();
    outcome.status = reap(*child, watchdog);
    guard.release();
    return outcome;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Subprocess::~Subprocess() {
    if (pid_ < 0 || status_) return;
    signal(SIGKILL);
    wait();
}

void Subprocess::signal(int sig) const {
    if (pid_ < 0 || status_) return;
    ::kill(group_ ? -pid_ : pid_, sig);
}

std::optional<int> Subprocess::tryWait() {
    if (status_ || pid_ < 0) return status_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return status_;
}

int Subprocess::wait() {
    while (!status_ && pid_ >= 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) status_ = status;
        else if (r < 0 && errno != EINTR) status_ = -1;
    }
    return status_.value_or(-1);
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<int> runQuietly(const std::vector<std::string>& argv) {
    auto child = Subprocess::start(argv, {});
    if (!child) return std::nullopt;
    const int status = child->wait();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace pellux
