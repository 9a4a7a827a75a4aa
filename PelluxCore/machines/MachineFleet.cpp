/*
 * Keeps one background connection per streaming machine (ssh or command): each runs the machine's
 * command, feeds its output through a StreamReader into a MachineState kept under the home folder,
 * and publishes a MachineStatus under a mutex, reconnecting with a doubling delay whenever the
 * stream ends. `update` reconciles the running connections with new settings in three steps: under
 * the lock it chooses which to end, outside it joins them and removes forgotten folders, then
 * under the lock again it starts what is missing. `status` merges the settings, an on-disk check
 * of folder machines and each connection's own status. `probe` tests one machine once, without
 * keeping anything.
 */
#include "machines/MachineFleet.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/UniqueFd.hpp"
#include "machines/MachineState.hpp"
#include "machines/StreamReader.hpp"
#include "platform/Subprocess.hpp"

namespace pellux {

namespace fs = std::filesystem;

namespace {

// The most bytes taken from the command's output in one read; `wait` also sizes its stack buffer
// by it.
constexpr std::size_t kReadSize = 65536;
// Only the last 4096 bytes of error output are kept, which is all `lastLine` needs.
constexpr std::size_t kStderrKept = 4096;

// The first of ssh, command and folder that is set decides, in the same order as `destinationOf`;
// empty when none is set.
std::string kindText(const MachineSettings& machine) {
    if (!machine.ssh.empty()) return "ssh";
    if (!machine.command.empty()) return "command";
    if (!machine.folder.empty()) return "folder";
    return "";
}

// A command machine shows its program as given (its first argument); a folder machine shows its
// folder, which may be empty.
std::string destinationOf(const MachineSettings& machine) {
    if (!machine.ssh.empty()) return machine.ssh;
    if (!machine.command.empty()) return machine.command.front();
    return machine.folder;
}

// Only ssh and command machines get a Connection; folder machines are looked at on disk by
// `status` each time.
bool streams(const MachineSettings& machine) {
    return machine.kind() == MachineSettings::Kind::ssh || machine.kind() == MachineSettings::Kind::command;
}

// %g drops needless digits: 90 gives "90", 0.5 gives "0.5".
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

// Rounds up so a small positive wait never becomes a zero-millisecond busy poll, and clamps to [0,
// one hour]: 0.0001 s gives 1 ms, a negative wait gives 0.
int millis(double s) { return static_cast<int>(std::clamp(std::ceil(s * 1000), 0.0, 3600000.0)); }

/// One run of a machine's command: its output read as it comes, the last
/// line of its error output kept to say why it ended.
class StreamChild {
public:
    // data: bytes were appended; nothing: a timeout, an interrupt or only error output; ended:
    // standard output closed or failed; stopped: the stop descriptor became readable.
    enum class Got { data, nothing, ended, stopped };

    /// The running command, or why it could not be started.
    static std::optional<StreamChild> start(const std::vector<std::string>& argv, std::string& error) {
        if (argv.empty()) {
            error = "there is no command to run";
            return std::nullopt;
        }
        // Only the file name is used in messages, so "/usr/bin/ssh" is reported as "ssh".
        const std::string program = fs::path(argv.front()).filename().string();
        // The resolved path replaces the first argument, so the program that is checked below is
        // the one that gets run.
        const auto resolved = MachineFleet::resolveProgram(argv.front());
        if (!resolved) {
            error = "\"" + argv.front() + "\" was not found";
            return std::nullopt;
        }
        if (!isExecutableFile(*resolved)) {
            error = *resolved + " is not a program that can be run";
            return std::nullopt;
        }
        auto args = argv;
        args.front() = *resolved;
        // The input stays open and unused: a remote command that reads it
        // notices the end of the connection.
        auto process = Subprocess::start(args, {.pipeStdin = true,
                                                .pipeStdout = true,
                                                .pipeStderr = true,
                                                .ownProcessGroup = true,
                                                .dieWithParent = true});
        if (!process) {
            error = "could not start " + program;
            return std::nullopt;
        }
        ::fcntl(process->stdoutPipe().get(), F_SETFL, O_NONBLOCK);
        ::fcntl(process->stderrPipe().get(), F_SETFL, O_NONBLOCK);
        // Both output pipes were made nonblocking above, so the reads in `wait` and `readError`
        // return EAGAIN instead of blocking when poll's readiness was spurious.
        return StreamChild(std::move(*process), program);
    }

    /// Waits up to `timeout` seconds for output (or for `stopFd` to become
    /// readable) and appends at most `limit` bytes of it to `data`.
    Got wait(double timeout, int stopFd, std::string& data, std::size_t limit = kReadSize) {
        // The stop descriptor comes first and is checked first, so a stop wins even when output is
        // ready at the same moment.
        pollfd fds[3] = {{stopFd, POLLIN, 0},
                         {process_.stdoutPipe().get(), POLLIN, 0},
                         {process_.stderrPipe().get(), POLLIN, 0}};
        // An interrupted poll counts as nothing and is retried by the caller; any other poll
        // failure ends the stream.
        const int ready = ::poll(fds, 3, millis(timeout));
        if (ready < 0 && errno != EINTR) return Got::ended;
        if (ready <= 0) return Got::nothing;
        if (fds[0].revents != 0) return Got::stopped;
        // Error output is drained whenever it is readable, so a command writing much of it never
        // blocks on a full pipe while stdout is read.
        if (fds[2].revents != 0) readError();
        if (fds[1].revents != 0) {
            char buffer[kReadSize];
            // Reads no more than both the caller's limit and the buffer allow.
            const ssize_t n = ::read(process_.stdoutPipe().get(), buffer, std::min(limit, sizeof buffer));
            if (n > 0) {
                data.append(buffer, static_cast<std::size_t>(n));
                return Got::data;
            }
            // A zero read is the end of standard output; EAGAIN or EINTR falls through to nothing
            // and is tried again on the next call.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Got::ended;
        }
        return Got::nothing;
    }

    /// Why the stream ended, once its output closed: the command's last
    /// line of error output, or how it exited. The command is killed with
    /// its group if it still runs.
    std::string endSentence() {
        // Its last words may still be on their way.
        const double until = monotonicNow() + 1.0;
        // Drains error output for up to one second after standard output closed, stopping early at
        // its end (the pipe is reset by `readError`) or when nothing more comes in time.
        while (process_.stderrPipe() && monotonicNow() < until) {
            pollfd fd{process_.stderrPipe().get(), POLLIN, 0};
            if (::poll(&fd, 1, millis(until - monotonicNow())) <= 0) break;
            if (!readError()) break;
        }
        std::optional<int> status;
        // Polls for the exit status 50 times, 10 ms apart (half a second), before killing the
        // command and waiting for it without a limit.
        for (int i = 0; i < 50 && !(status = process_.tryWait()); ++i) ::usleep(10000);
        if (!status) {
            kill();
            status = process_.wait();
        }
        // The last error line is preferred over the exit status: error output ending in
        // "Permission denied\n" gives "ssh exited: Permission denied", an exit code of 255 without
        // any gives "ssh exited with status 255".
        std::string line = lastLine();
        if (!line.empty()) return program_ + " exited: " + line;
        if (WIFEXITED(*status)) return program_ + " exited with status " + std::to_string(WEXITSTATUS(*status));
        if (WIFSIGNALED(*status)) return program_ + " was ended by signal " + std::to_string(WTERMSIG(*status));
        return program_ + " ended";
    }

    void kill() { process_.signal(SIGKILL); }
    const std::string& program() const { return program_; }

private:
    StreamChild(Subprocess process, std::string program)
        : process_(std::move(process)), program_(std::move(program)) {}

    /// Reads what error output there is; false at its end.
    bool readError() {
        char buffer[4096];
        const ssize_t n = ::read(process_.stderrPipe().get(), buffer, sizeof buffer);
        // End of file or a real read error releases the pipe and returns false; EAGAIN or EINTR
        // keeps it, having read nothing.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            process_.stderrPipe().reset();
            return false;
        }
        if (n > 0) {
            errors_.append(buffer, static_cast<std::size_t>(n));
            // Keeps only the tail: with 4000 bytes kept and 200 new, the first 104 are erased.
            if (errors_.size() > kStderrKept) errors_.erase(0, errors_.size() - kStderrKept);
        }
        return true;
    }

    // Trims trailing newlines, carriage returns and spaces, takes what follows the last newline,
    // turns control characters into spaces and cuts at 300 bytes; "a\nb\r\n" gives "b".
    std::string lastLine() const {
        std::string text = errors_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        const std::size_t newline = text.find_last_of('\n');
        std::string line = newline == std::string::npos ? text : text.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (line.size() > 300) line.resize(300);
        return line;
    }

    Subprocess process_;
    std::string program_;
    std::string errors_;
};

} // namespace

// One machine's background thread; `status_`, `extraSkipped_` and `loggedReasons_` are shared with
// other threads under `mutex_`, while the MachineState lives only inside the thread.
class MachineFleet::Connection {
public:
    // The status starts as connecting before the thread starts, so `status` never shows an empty
    // entry for a new connection.
    Connection(fs::path home, MachineSettings machine, const Timing& timing, Wake wake, Log log)
        : home_(std::move(home)), machine_(std::move(machine)), timing_(timing), wake_(std::move(wake)),
          log_(std::move(log)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        status_.name = machine_.name;
        status_.kind = kindText(machine_);
        status_.destination = destinationOf(machine_);
        status_.account = machine_.account;
        status_.state = MachineStatus::State::connecting;
        // The thread captures `this`; the destructor joins it before any member is destroyed.
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "pellux.machine");
            runInBackground();
        });
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Joining waits for the current connection to return, which kills or waits for its command in
    // `endSentence` or on return.
    ~Connection() {
        requestStop();
        if (thread_.joinable()) thread_.join();
    }

    /// Tells the thread to end, without waiting for it.
    void requestStop() {
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(stopFd_.get(), &one, sizeof one);
    }

    const MachineSettings& machine() const { return machine_; }

    // Returns a copy under the lock, so a caller never sees a half-written status.
    MachineStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    // A kept state that cannot be read leaves the machine offline and ends the thread for good; a
    // failed connection is retried after firstRetry seconds, doubling up to maxRetry, e.g. 1, 2, 4
    // ... 32, 60 with limits of 1 and 60.
    void runInBackground() {
        std::optional<MachineState> state;
        try {
            state.emplace(home_, machine_.name);
        } catch (const std::exception& e) {
            setFailed(std::string("its kept state cannot be read: ") + e.what());
            return;
        }
        // Publishes what was kept on disk before the first connection, so the status shows the
        // last host, version and time seen while connecting.
        publish(*state, false);
        double delay = timing_.firstRetry;
        bool reported = false;
        while (!stopping_) {
            setState(MachineStatus::State::connecting);
            bool delivered = false;
            const std::string why = connectInBackground(*state, delivered);
            if (stopping_) break;
            // Only a connection that delivered its full state resets the delay and allows its next
            // failure to be logged again.
            if (delivered) {
                delay = timing_.firstRetry;
                reported = false;
            }
            setFailed(why);
            // A run of failures is logged once, at its first; later ones only show in the status.
            if (!reported && log_) log_("machine \"" + machine_.name + "\": " + why);
            reported = true;
            // The wait between attempts ends early when a stop is requested.
            pollfd fd{stopFd_.get(), POLLIN, 0};
            ::poll(&fd, 1, millis(delay));
            delay = std::min(delay * 2, timing_.maxRetry);
        }
        // What arrived since the last write is kept, not left to the next connection.
        state->flush();
    }

    /// One connection, until it ends; why it ended. `delivered` is set once
    /// the full state has arrived.
    std::string connectInBackground(MachineState& state, bool& delivered) {
        std::string error;
        auto child = StreamChild::start(machine_.argv(), error);
        if (!child) return error;
        reader_.restart();

        // The stall is counted from the start of the connection; a last flush at 0 makes the first
        // due flush happen at once.
        double lastData = monotonicNow();
        double lastFlush = 0;
        double windowStart = lastData;
        std::size_t windowBytes = 0;
        bool throttled = false;
        std::string data;
        std::vector<StreamEvent> events;
        for (;;) {
            if (stopping_) return "stopped";
            const double now = monotonicNow();
            // Waits until the stall deadline or, with unwritten changes, until the next flush is
            // due, whichever is sooner: stallAfter 60, flushEvery 5, data 10 s ago and a flush 3 s
            // ago gives min(50, 2) = 2 s.
            double timeout = lastData + timing_.stallAfter - now;
            if (state.dirty()) timeout = std::min(timeout, lastFlush + timing_.flushEvery - now);
            data.clear();
            const auto got = child->wait(std::max(timeout, 0.0), stopFd_.get(), data);
            if (got == StreamChild::Got::stopped) return "stopped";
            const double after = monotonicNow();
            if (got == StreamChild::Got::data) {
                lastData = after;
                events.clear();
                // The refusal count is taken before feeding, so a rise while reading this chunk
                // can be told apart from earlier refusals.
                const auto formatRefusals = skippedFor("unknown format");
                reader_.feed(data, events);
                const double wall = currentTime();
                bool synced = false;
                for (const auto& event : events) {
                    state.apply(event, wall);
                    if (event.type == StreamEvent::Type::header) setOnline(state);
                    // Setting `delivered` is what resets the retry delay in `runInBackground`.
                    if (event.type == StreamEvent::Type::synced) synced = delivered = true;
                }
                // The full state is written as soon as it has arrived; otherwise writes happen at
                // most once every flushEvery seconds.
                if (synced || after - lastFlush >= timing_.flushEvery) {
                    publish(state, state.flush());
                    lastFlush = after;
                }
                // A stream in an unknown format is given up on, after keeping what it already
                // sent.
                if (skippedFor("unknown format") != formatRefusals) {
                    publish(state, state.flush());
                    child->kill();
                    return "its stream is in a format this version of Pellux does not read";
                }
                // Backpressure: past the allowance of this second, stop
                // reading until it is over, so the writer waits on its pipe.
                windowBytes += data.size();
                // Bytes are counted per window of one second; once a window is a second old, a new
                // one starts with this chunk.
                if (after - windowStart >= 1.0) {
                    windowStart = after;
                    windowBytes = data.size();
                }
                // Past the allowance the state is written, then reading pauses until the window's
                // second is over (or a stop comes), and a fresh window starts.
                if (static_cast<double>(windowBytes) > timing_.maxBytesPerSecond) {
                    // A connection counts "throttled" at most once, however often it is held back.
                    if (!throttled) {
                        throttled = true;
                        std::lock_guard lock(mutex_);
                        // Under the lock because `publish` reads `extraSkipped_`.
                        ++extraSkipped_["throttled"];
                    }
                    publish(state, state.flush());
                    lastFlush = monotonicNow();
                    pollfd fd{stopFd_.get(), POLLIN, 0};
                    ::poll(&fd, 1, millis(windowStart + 1.0 - monotonicNow()));
                    windowStart = monotonicNow();
                    windowBytes = 0;
                }
            } else if (got == StreamChild::Got::ended) {
                // What arrived before the end is kept before the reason is built.
                publish(state, state.flush());
                return child->endSentence();
            }
            // Also reached after a timeout with no data, so unwritten changes are written even
            // when the stream goes quiet.
            if (state.dirty() && monotonicNow() - lastFlush >= timing_.flushEvery) {
                publish(state, state.flush());
                lastFlush = monotonicNow();
            }
            // A command that sends nothing, not even a heartbeat, for stallAfter seconds is killed
            // and reconnected.
            if (monotonicNow() - lastData >= timing_.stallAfter) {
                child->kill();
                return "nothing arrived for " + seconds(timing_.stallAfter) + " s; reconnecting";
            }
        }
    }

    // Zero when the reader never counted that reason.
    std::int64_t skippedFor(const std::string& reason) const {
        const auto it = reader_.skipped().find(reason);
        return it == reader_.skipped().end() ? 0 : it->second;
    }

    /// Copies what the status shows from the state, and wakes the engine
    /// when kept files changed.
    void publish(const MachineState& state, bool changed) {
        // The skip counts are rebuilt from three sources on each call: the reader, the kept state
        // and this connection's own counts, summed per reason.
        std::vector<std::string> firstSeen;
        {
            std::lock_guard lock(mutex_);
            const auto& info = state.info();
            status_.lastSeen = info.lastSeen;
            status_.host = info.host;
            status_.version = info.version;
            status_.clockOffset = info.offset;
            status_.skipped = reader_.skipped();
            for (const auto& [reason, count] : state.skipped()) status_.skipped[reason] += count;
            for (const auto& [reason, count] : extraSkipped_) status_.skipped[reason] += count;
            // Each reason is worth one line in the log; the counts are in the status.
            for (const auto& [reason, count] : status_.skipped)
                if (count > 0 && loggedReasons_.insert(reason).second) firstSeen.push_back(reason);
        }
        // Logged and woken outside the lock, so these callbacks never run while `mutex_` is held.
        for (const auto& reason : firstSeen)
            if (log_) log_("machine \"" + machine_.name + "\": skipped what it sent: " + reason);
        if (changed && wake_) wake_();
    }

    void setState(MachineStatus::State state) {
        std::lock_guard lock(mutex_);
        status_.state = state;
    }
    // Becoming online clears the last error and publishes the info the header just brought.
    void setOnline(const MachineState& state) {
        {
            std::lock_guard lock(mutex_);
            status_.state = MachineStatus::State::online;
            status_.error.reset();
        }
        publish(state, false);
    }
    // Every failure leaves the machine offline with its reason until the next header.
    void setFailed(const std::string& why) {
        std::lock_guard lock(mutex_);
        status_.state = MachineStatus::State::offline;
        status_.error = why;
    }

    fs::path home_;
    MachineSettings machine_;
    Timing timing_;
    Wake wake_;
    Log log_;
    std::set<std::string> loggedReasons_; ///< skip reasons already logged, under mutex_
    UniqueFd stopFd_;
    std::atomic<bool> stopping_{false};
    // Kept across connections and made ready for each one by `restart`.
    StreamReader reader_; ///< only the thread touches it

    mutable std::mutex mutex_;
    MachineStatus status_;
    std::map<std::string, std::int64_t> extraSkipped_;

    std::thread thread_; ///< last: starts once everything above exists
};

// The default timing.
MachineFleet::MachineFleet(Wake wake, Log log) : MachineFleet(std::move(wake), std::move(log), Timing()) {}

MachineFleet::MachineFleet(Wake wake, Log log, Timing timing)
    : wake_(std::move(wake)), log_(std::move(log)), timing_(timing) {}

MachineFleet::~MachineFleet() { stop(); }

// Connections are ended and joined outside the lock, so a slow command does not hold `status`
// callers waiting.
void MachineFleet::update(const fs::path& home, const std::vector<MachineSettings>& machines) {
    std::vector<std::unique_ptr<Connection>> ending;
    std::set<std::string> forgotten;
    {
        std::lock_guard lock(mutex_);
        // A new home folder restarts every connection, since each one keeps its state under the
        // home it was given.
        const bool homeChanged = home != home_;
        // One entry per machine, by index; a machine with a problem gets no connection.
        const auto problems = machineProblems(machines);
        std::map<std::string, const MachineSettings*> wanted;
        std::set<std::string> streamNames;
        for (std::size_t i = 0; i < machines.size(); ++i) {
            // Machines of kind none still count as present, so their kept folders are not removed.
            if (streams(machines[i]) || machines[i].kind() == MachineSettings::Kind::none)
                streamNames.insert(machines[i].name);
            if (!problems[i] && streams(machines[i])) wanted[machines[i].name] = &machines[i];
        }
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto want = wanted.find(it->first);
            // A connection ends when its machine is gone, no longer valid or no longer streaming,
            // or its settings changed in any way; a changed one is started anew below.
            if (homeChanged || want == wanted.end() || !(*want->second == it->second->machine())) {
                it->second->requestStop();
                ending.push_back(std::move(it->second));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // The kept folder of a machine taken out of the settings goes with
        // it. Only a removal seen while running counts: settings that could
        // not be read at start must not cost an offline machine its day.
        if (!homeChanged)
            for (const auto& machine : machines_)
                if ((streams(machine) || machine.kind() == MachineSettings::Kind::none) &&
                    MachineSettings::validName(machine.name) && streamNames.count(machine.name) == 0)
                    forgotten.insert(machine.name);
        // Committed before the lock is released, so the later phase and `status` see the new
        // settings.
        home_ = home;
        machines_ = machines;
        problems_ = problems;
    }
    ending.clear(); // joins their threads, killing their commands, outside the lock
    // Folders are removed only after their threads were joined, so no thread writes into a folder
    // being removed.
    for (const auto& name : forgotten) MachineState::remove(home, name);

    std::lock_guard lock(mutex_);
    if (home_ != home) return; // a later update took over
    // Recomputed from `machines_`, because another update with the same home may have changed the
    // settings between the two locks.
    const auto problems = machineProblems(machines_);
    for (std::size_t i = 0; i < machines_.size(); ++i) {
        const auto& machine = machines_[i];
        // Existing connections were kept above only when their settings are unchanged, so they are
        // left running.
        if (problems[i] || !streams(machine) || connections_.count(machine.name) != 0) continue;
        connections_[machine.name] = std::make_unique<Connection>(home_, machine, timing_, wake_, log_);
    }
}

// One entry per configured machine, in the settings' order; problems take precedence, folder
// machines are checked on disk at each call, streaming machines take their connection's status
// whole.
std::vector<MachineStatus> MachineFleet::status() const {
    std::lock_guard lock(mutex_);
    std::vector<MachineStatus> out;
    for (std::size_t i = 0; i < machines_.size(); ++i) {
        const auto& machine = machines_[i];
        MachineStatus status;
        status.name = machine.name;
        status.kind = kindText(machine);
        status.destination = destinationOf(machine);
        status.account = machine.account;
        if (problems_[i]) {
            status.state = MachineStatus::State::invalid;
            status.error = problems_[i];
        } else if (machine.kind() == MachineSettings::Kind::folder) {
            std::error_code ec;
            const fs::path folder = Env::expandTilde(machine.folder);
            // A folder machine is online whenever its folder is a directory; its last-seen time
            // comes from the machine info kept in it, when that can be read.
            if (fs::is_directory(folder, ec)) {
                status.state = MachineStatus::State::online;
                if (const auto info = MachineState::readInfo(folder)) status.lastSeen = info->lastSeen;
            } else {
                status.state = MachineStatus::State::offline;
                status.error = "the folder " + folder.string() + " does not exist";
            }
        } else if (const auto it = connections_.find(machine.name); it != connections_.end()) {
            status = it->second->status();
        }
        out.push_back(std::move(status));
    }
    return out;
}

// Connections are swapped out under the lock and joined outside it, so `status` stays responsive
// meanwhile.
void MachineFleet::stop() {
    std::map<std::string, std::unique_ptr<Connection>> ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(connections_);
    }
    // Every thread is told first, so they end side by side.
    for (auto& [name, connection] : ending) connection->requestStop();
    // Destroying each Connection joins its thread.
    ending.clear();
}

// A name containing a slash is returned as given; otherwise PATH is searched (or a default list
// when it is unset or empty), only its absolute entries, and the first executable file wins.
std::optional<std::string> MachineFleet::resolveProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // `<=` lets the entry after the last colon be handled: "/a:/b" gives "/a" (start 0, colon 2),
    // then "/b" (start 3, colon 5), then start 6 ends the loop.
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, colon - start);
        // An empty entry would mean the working directory: never searched.
        if (!dir.empty() && dir.front() == '/') {
            const fs::path candidate = fs::path(dir) / name;
            if (isExecutableFile(candidate)) return candidate.string();
        }
        start = colon + 1;
    }
    return std::nullopt;
}

// Returns nothing when the machine looks usable, otherwise a sentence saying why not.
std::optional<std::string> MachineFleet::probe(const MachineSettings& machine, double timeoutSeconds) {
    if (auto problem = machine.problem()) return problem;
    if (machine.kind() == MachineSettings::Kind::folder) {
        const fs::path folder = Env::expandTilde(machine.folder);
        std::error_code ec;
        if (!fs::exists(folder, ec)) return "the folder " + folder.string() + " does not exist";
        if (!fs::is_directory(folder, ec)) return folder.string() + " is not a folder";
        if (::access(folder.c_str(), R_OK | X_OK) != 0) return "the folder " + folder.string() + " cannot be read";
        // Any one of these names is enough for the folder to pass.
        for (const char* part : {"claude", "config.json", "otel_state.json", "codex_logs.json", "machine.json"})
            if (fs::exists(folder / part, ec)) return std::nullopt;
        return folder.string() + " does not look like a Pellux home: it holds no claude folder or config.json";
    }

    std::string error;
    auto child = StreamChild::start(machine.argv(), error);
    if (!child) return error;
    // An eventfd nobody writes, so `wait` is only ever ended by output, the command's end or the
    // timeout.
    UniqueFd never(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    StreamReader reader;
    const double deadline = monotonicNow() + timeoutSeconds;
    std::string data;
    for (;;) {
        const double left = deadline - monotonicNow();
        // The deadline covers the whole probe, not each wait.
        if (left <= 0) {
            child->kill();
            return "no stream arrived within " + seconds(timeoutSeconds) + " s";
        }
        data.clear();
        const auto got = child->wait(left, never.get(), data);
        if (got == StreamChild::Got::ended) return child->endSentence();
        // Timeouts, interruptions and error output alone just loop until the deadline.
        if (got != StreamChild::Got::data) continue;
        for (const auto& event : reader.feed(data))
            if (event.type == StreamEvent::Type::header) return std::nullopt; // the child is killed as it goes
        // A header of an unknown format is refused by the reader and counted rather than returned,
        // so it is caught here.
        if (reader.skipped().count("unknown format") != 0) {
            child->kill();
            return "its stream is in a format this version of Pellux does not read";
        }
    }
}

} // namespace pellux
