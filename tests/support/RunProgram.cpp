/*
 * Spawns a program with fork and execve, feeds `input` to its standard input and captures standard
 * output and standard error through three close-on-exec pipes. The environment is rebuilt from
 * `environ` with the overrides applied, sorted by name through the map. One poll loop in 100 ms
 * slices drains both outputs and writes the input without blocking, so a child blocked on full
 * output never waits on a parent blocked on input. It ends at end of file on both outputs or kills
 * the child at the timeout, and then reaps it.
 */
#include "support/RunProgram.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellux::test {

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& environment, double timeout,
                         std::optional<long> fileSizeLimit) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Entries without '=' are dropped.
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // `argv` and `envp` point into the string vectors, which stay unchanged until execve. They are
    // built before fork, so the child only calls dup2, signal, setrlimit and execve.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // Duplicates made by dup2 onto 0, 1 and 2 do not carry the close-on-exec flag, so only the
    // standard descriptors reach the new program.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (fileSizeLimit) {
            // Ignored, so that an oversized write fails instead of killing
            // the program; the disposition survives exec.
            signal(SIGXFSZ, SIG_IGN);
            const rlim_t cap = static_cast<rlim_t>(*fileSizeLimit);
            const rlimit limit{cap, cap};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Exit code 127 reports that execve failed, as a shell does for a command it cannot run.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input side is non-blocking, so a large input never stalls the loop.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    // SIGPIPE is ignored process-wide and is not restored afterwards, so writing to a child that
    // closed its input fails with EPIPE instead of killing this process.
    std::signal(SIGPIPE, SIG_IGN);

    ProgramResult result;
    std::size_t written = 0;
    int inFd = in[1];
    // With no input, the pipe is closed at once so the child reads end of file.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (outOpen || errOpen) {
        if (elapsed() > timeout) {
            kill(pid, SIGKILL);
            break;
        }
        // poll ignores negative descriptors, so finished outputs and a closed input drop out of
        // the set.
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, 100) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                (k == 0 ? outOpen : errOpen) = false;
            }
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // The input is closed once it is fully written or on a write error, such as EPIPE from
            // a child that stopped reading.
            if (n < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // waitpid is retried on EINTR so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // For example, a child killed by SIGKILL (9) reports 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.seconds = elapsed();
    return result;
}

} // namespace pellux::test
