// Measures `pellux statusline` (built-in line, existing record) against the
// floor of a trivial process that only reads the same input (`cat`), in one
// interleaved run so that both see the same machine state. Reports the
// median wall time of each, their ratio, and the peak resident set.
//
// usage: StatusLineBench PELLUX [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Holds one run's wall time and the child's peak resident set, as wait4 reports it.
struct Sample {
    double seconds;
    long maxRSSKiB;
};

// Forks and execs `argv` with `input` on stdin. The time spans fork, exec, the write and the wait,
// and any failing run ends the whole bench.
Sample runOnce(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    if (pipe(in) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // stdout and stderr go to /dev/null, so nothing reaches the terminal.
        dup2(in[0], 0);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        // Closes both original pipe ends in the child; its own write end would otherwise keep
        // stdin from ever reaching end of file.
        close(in[0]);
        close(in[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path. Exit status 127 reports an exec
        // that failed.
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    (void)!write(in[1], input.data(), input.size());
    // Closing the write end lets the child see end of file after the input.
    close(in[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
    // On Linux, ru_maxrss is in kilobytes.
    return {seconds, usage.ru_maxrss};
}

// Sorts its own copy. For an even count it returns the upper middle value, index 2 of four; it
// needs a non-empty vector, which runs >= 1 ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PELLUX [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string pellux = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;

    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::string home = mkdtemp(pattern);
    // Children inherit PELLUX_HOME, so every statusline run keeps its record in the temporary
    // folder removed below.
    setenv("PELLUX_HOME", home.c_str(), 1);

    // What Claude Code sends after a reply, with the fields it usually carries.
    const std::string input = R"({"session_id":"0b6c9a2e-5d1f-4f3a-9c7e-2a8d4e6f1b3c","transcript_path":"/home/dev/.claude/projects/-home-dev-code-app/0b6c9a2e-5d1f-4f3a-9c7e-2a8d4e6f1b3c.jsonl","cwd":"/home/dev/code/app","model":{"id":"claude-opus-4-1-20250805","display_name":"Opus 4.1"},"workspace":{"current_dir":"/home/dev/code/app","project_dir":"/home/dev/code/app"},"version":"2.0.14","output_style":{"name":"default"},"cost":{"total_cost_usd":1.2345,"total_duration_ms":845000,"total_api_duration_ms":320000,"total_lines_added":156,"total_lines_removed":23},"exceeds_200k_tokens":false,"context_window":{"used_percentage":41.5,"context_window_size":200000},"rate_limits":{"five_hour":{"used_percentage":37.2,"resets_at":4102444800},"seven_day":{"used_percentage":12.4,"resets_at":4102444800}}})";

    const std::vector<std::string> hook = {pellux, "statusline"};
    const std::vector<std::string> floor = {"/bin/cat"};
    runOnce(hook, input); // creates the record: every measured run updates an existing one

    std::vector<double> hookTimes, floorTimes;
    long hookRSS = 0, floorRSS = 0;
    for (int i = 0; i < runs; ++i) {
        // Floor and hook alternate within one loop, so drifting machine load hits both series
        // alike.
        const Sample f = runOnce(floor, input);
        const Sample h = runOnce(hook, input);
        floorTimes.push_back(f.seconds);
        hookTimes.push_back(h.seconds);
        // Peak RSS is the largest value over all runs of each program.
        floorRSS = std::max(floorRSS, f.maxRSSKiB);
        hookRSS = std::max(hookRSS, h.maxRSSKiB);
    }
    std::filesystem::remove_all(home);

    const double hookMedian = median(hookTimes), floorMedian = median(floorTimes);
    std::printf("runs each:                 %d (interleaved)\n", runs);
    std::printf("cat >/dev/null (floor):    median %.3f ms, peak RSS %ld KiB\n", floorMedian * 1e3, floorRSS);
    std::printf("pellux statusline:         median %.3f ms, peak RSS %ld KiB\n", hookMedian * 1e3, hookRSS);
    std::printf("ratio pellux / floor:      %.2fx (target <= 2x), peak RSS target <= 4096 KiB\n",
                hookMedian / floorMedian);
    return 0;
}
