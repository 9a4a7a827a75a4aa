// The cost of `pellux-app --export-stream`, the stream another machine's
// Pellux reads over ssh, on a home of 1,000 session records: how long the
// full state takes, then its CPU time from /proc over two stretches: idle
// (nothing changes; only heartbeats go out) and following a writer that
// rewrites records as the status-line hook does (a temporary file renamed
// in), with how many changes were delivered and how late.
//
// usage: ExportStreamBench PELLUX-APP [SECONDS] [WRITES-PER-SECOND]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AppProcess.hpp"
#include "SessionRecords.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"

namespace {

namespace bench = pellux::bench;
using pellux::Json;

// Each rewrite picks record `writes % kRecords`, so every record is rewritten once per 1,000
// writes; at the default 100 writes/s that is every 10 s per record.
constexpr int kRecords = 1000;

/// Reads the stream on its own thread: counts lines by type and, for
/// records the writer stamped, how long each took to arrive.
class StreamReader {
public:
    // `thread_` is declared last, so `fd_`, `stop_`, the lock and `delays_` are all built before
    // the thread starts reading them.
    explicit StreamReader(int fd) : fd_(fd), thread_([this] { readInBackground(); }) {}
    // The reader thread sees `stop_` within one 100 ms poll timeout; the fd is closed only after
    // the join, so the thread never reads a closed descriptor.
    ~StreamReader() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Atomic because `main` reads these while the reader thread updates them; `synced` turns true
    // once and stays so.
    std::atomic<bool> synced{false};
    std::atomic<long> records{0};
    std::atomic<long> heartbeats{0};
    std::atomic<long> other{0};
    std::atomic<long> bytes{0};

    /// Delays of the stamped records received so far, in seconds; emptied.
    std::vector<double> takeDelays() {
        std::lock_guard guard(lock_);
        // Hands back the delays gathered so far and leaves an empty vector, both under the lock
        // the reader holds when it appends.
        return std::exchange(delays_, {});
    }

private:
    void readInBackground() {
        std::string pending;
        char buffer[65536];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // A timeout or poll error just loops, which is what lets the thread recheck `stop_`
            // while nothing arrives.
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            // End of stream or a read error ends the thread for good; the counters keep their last
            // values.
            if (got <= 0) return;
            bytes += got;
            pending.append(buffer, static_cast<std::size_t>(got));
            // Splits at each newline and keeps a partial last line for the next read; e.g. pending
            // "a\nb" hands over "a" and leaves "b".
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                take(std::string_view(pending).substr(0, end));
        }
    }

    void take(std::string_view line) {
        const double at = pellux::currentTime();
        const auto json = pellux::JSONFile::parse(line);
        // A line that does not parse, or is not an object, gets an empty type and lands in
        // `other`.
        const std::string type = json && json->is_object() ? json->value("type", "") : "";
        if (type == "synced") synced = true;
        if (type == "heartbeat") ++heartbeats;
        // `synced` and `heartbeat` lines fall through to here too, so `other` counts every line
        // that is not a session record.
        if (type != "claude_session") {
            ++other;
            return;
        }
        ++records;
        const Json* record = pellux::member(*json, "record");
        // Only records carrying `bench_written` yield a delay: receive time minus the writer's
        // stamp, both wall-clock seconds from `currentTime()`.
        if (const auto stamp = record ? pellux::num(pellux::member(*record, "bench_written")) : std::nullopt) {
            std::lock_guard guard(lock_);
            delays_.push_back(at - *stamp);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<double> delays_;
    std::thread thread_;
};

// Takes the values by copy so sorting leaves the caller's vector alone; the index is floor(p·n)
// capped at n−1, e.g. n=200, p=0.99 gives 198 and p=1.0 gives 199, the maximum.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ExportStreamBench PELLUX-APP [SECONDS] [WRITES-PER-SECOND]\n");
        return 2;
    }
    const std::string program = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    const double rate = argc > 3 ? std::atof(argv[3]) : 100;

    char pattern[] = "/tmp/pellux-export-bench-XXXXXX";
    // `mkdtemp` fills in the X's of `pattern` in place, so `pattern` then names the created
    // folder.
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    const pellux::Env env{root / "home", root / "claude", root / "codex"};
    const double now = pellux::currentTime();
    bench::SessionRecords::write(env, now, kRecords);
    // A copy of every record is kept so the writer can stamp and rewrite it; an unreadable file
    // still takes a slot, keeping index i matched to `session-i.json`.
    std::vector<Json> records;
    for (int i = 0; i < kRecords; ++i)
        records.push_back(pellux::JSONFile::readDict(env.sessionsDir() / ("session-" + std::to_string(i) + ".json"))
                              .value_or(Json()));

    std::printf("export stream, %d session records\n", kRecords);
    int exitStatus = -1;
    {
        bench::AppProcess app(program, {"--export-stream"}, env);
        // The reader owns the export's output fd and, declared after `app`, is destroyed first.
        StreamReader reader(app.takeOutput());

        const auto started = std::chrono::steady_clock::now();
        // Gives up after 60 s without `synced` and reports whatever arrived.
        while (!reader.synced && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double toSynced = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // This CPU figure covers the whole process life so far, start-up included.
        std::printf("  full state: %ld records, %.3f s to synced (reading included), %.3f s of CPU, %ld bytes\n",
                    reader.records.load(), toSynced, app.cpuSeconds(), reader.bytes.load());

        // Idle: nothing changes.
        double cpuBefore = app.cpuSeconds();
        // Baselines, so the idle line counts only what arrives during this stretch.
        const long beatsBefore = reader.heartbeats;
        const long linesBefore = reader.records + reader.other;
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double used = app.cpuSeconds() - cpuBefore;
        std::printf("  idle: %.3f s of CPU over %.1f s = %.4f %% of one core; %ld heartbeats, %ld lines in all\n", used,
                    elapsed, used / elapsed * 100, reader.heartbeats - beatsBefore,
                    reader.records + reader.other - linesBefore);

        // Following: a writer rewrites records at `rate` per second, each
        // stamped with its time of writing.
        cpuBefore = app.cpuSeconds();
        const long recordsBefore = reader.records;
        long writes = 0;
        start = std::chrono::steady_clock::now();
        // Each deadline is `start` plus a whole number of 1/rate steps, so a late write does not
        // push later ones back; at 100/s the step is 10 ms, and a writer running behind catches up
        // without sleeping.
        for (auto next = start; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
             next +=
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1 / rate))) {
            std::this_thread::sleep_until(next);
            Json& record = records[static_cast<std::size_t>(writes % kRecords)];
            // The stamp travels inside the record, so the stream's copy brings its write time back
            // to `take`.
            record["bench_written"] = pellux::currentTime();
            pellux::JSONFile::writeAtomic(
                pellux::JSONFile::line(record),
                env.sessionsDir() / ("session-" + std::to_string(writes % kRecords) + ".json"), true);
            ++writes;
        }
        // The last changes still on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The elapsed time includes the 500 ms drain, so the CPU share covers it too.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        used = app.cpuSeconds() - cpuBefore;
        const auto delays = reader.takeDelays();
        std::printf("  following %.0f rewrites/s: %.3f s of CPU over %.1f s = %.3f %% of one core\n", rate, used,
                    elapsed, used / elapsed * 100);
        // Deliveries count record lines received since the stretch began, so they can differ from
        // `writes`.
        std::printf("  rewrites: %ld, changes delivered: %ld, delay median %.0f ms, 99th %.0f ms, max %.0f ms\n",
                    writes, reader.records - recordsBefore, percentile(delays, 0.5) * 1000,
                    percentile(delays, 0.99) * 1000, percentile(delays, 1.0) * 1000);
        std::printf("  resident set: %ld KiB now, %ld KiB peak\n", app.statusKiB("VmRSS"), app.statusKiB("VmHWM"));
        exitStatus = app.stop();
    }
    std::printf("  exit after SIGTERM: %d\n", exitStatus);
    std::error_code ec;
    // The `error_code` overload keeps a failed cleanup from throwing at exit.
    std::filesystem::remove_all(root, ec);
    return 0;
}
