// The first read from end to end: `pellux-app --once` over about 500 MB of
// Codex logs written within one day, against `cat` of the same files, from a
// warm page cache. The logs go to a temporary HOME's ~/.codex/sessions; the
// program runs with HOME (and every folder it would take from the
// environment) pointed there, so nothing of the real user's is read.
// Prints the median wall, user and system times of both, the ratio
// cat / pellux-app, and pellux-app's peak resident memory (from wait4).
// With a second program (an earlier build), runs it beside the first, run
// for run, as the baseline for time and memory.
//
// usage: CodexOnceBench PELLUX-APP [CORPUS_MEGABYTES [RUNS [BASELINE-PELLUX-APP]]]
//        (default 500 MB and 7 runs)

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CodexCorpus.hpp"

namespace {

namespace bench = pellux::bench;

constexpr double MiB = 1024.0 * 1024.0;

struct Series {
    std::vector<double> seconds, user, system, peakMiB, ratio;

    void add(const bench::ChildRun& run, double catSeconds) {
        seconds.push_back(run.seconds);
        user.push_back(run.user);
        system.push_back(run.system);
        peakMiB.push_back(run.peakKiB / 1024.0);
        ratio.push_back(catSeconds / run.seconds);
    }
};

void print(const char* name, const Series& s) {
    std::printf("%-22s %8.3f s  (user %.3f s, sys %.3f s)  cat/this %5.2f x  peak RSS %6.1f MiB\n", name,
                bench::median(s.seconds), bench::median(s.user), bench::median(s.system), bench::median(s.ratio),
                bench::median(s.peakMiB));
}

/// One --once run; its document must hold the Codex account with its sessions and limits.
bench::ChildRun once(const std::string& program, const std::vector<std::string>& environment,
                     const std::filesystem::path& output) {
    const auto run = bench::runChild({program, "--once"}, environment, output.string());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    bool found = false;
    if (doc.is_object() && doc.contains("acc"))
        for (const auto& account : doc["acc"])
            if (account.value("id", "").rfind("codex:", 0) == 0 && !account.value("ses", nlohmann::json()).empty() &&
                !account.value("lim", nlohmann::json()).empty())
                found = true;
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || !found) {
        std::fprintf(stderr, "%s --once did not print the Codex account:\n%s\n", program.c_str(),
                     text.str().substr(0, 2000).c_str());
        std::exit(1);
    }
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PELLUX-APP [CORPUS_MEGABYTES [RUNS [BASELINE-PELLUX-APP]]]\n", argv[0]);
        return 2;
    }
    const std::string program = std::filesystem::absolute(argv[1]).string();
    const double corpusMB = argc > 2 ? std::max(50.0, std::atof(argv[2])) : 500;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const std::string baseline = argc > 4 ? std::filesystem::absolute(argv[4]).string() : "";

    bench::TempFolder root("pellux-once-bench");
    const auto home = root.path() / "home";
    const std::vector<std::string> environment = {
        "HOME=" + home.string(),
        "PELLUX_HOME=" + (home / ".pellux").string(),
        "CLAUDE_CONFIG_DIR=" + (home / ".claude").string(),
        "CODEX_HOME=" + (home / ".codex").string(),
    };
    // Codex is off until the user turns it on.
    std::filesystem::create_directories(home / ".pellux");
    std::ofstream(home / ".pellux" / "config.json") << R"({"profile":"Ada","codex":{"enabled":true}})" << "\n";

    // Written by a child process: the memory a child reports through wait4
    // includes what its parent held when it forked, so this process stays small.
    std::printf("writing %.0f MB of Codex logs to %s ...\n", corpusMB, home.c_str());
    std::fflush(stdout);
    const auto corpus = bench::layOut(home / ".codex", static_cast<double>(std::time(nullptr)));
    const pid_t writer = ::fork();
    if (writer == 0) {
        bench::LineMaker maker(7);
        bench::writeCorpus(corpus, corpusMB, maker);
        ::_exit(0);
    }
    int status = 0;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || status != 0) {
        std::fprintf(stderr, "writing the corpus failed\n");
        return 1;
    }
    const std::uint64_t bytes = bench::totalBytes(corpus.files);
    std::printf("corpus: %zu logs, %.0f MB\n", corpus.files.size(), bytes / MiB);

    // Warm the page cache and each program once before anything is timed.
    const auto output = root.path() / "once.json";
    bench::catFiles(corpus.files);
    once(program, environment, output);
    if (!baseline.empty()) once(baseline, environment, output);

    // Interleaved, so that the machine's drift hits all alike.
    Series cat, app, before;
    for (int run = 0; run < runs; ++run) {
        const auto floor = bench::catFiles(corpus.files);
        cat.add(floor, floor.seconds);
        app.add(once(program, environment, output), floor.seconds);
        if (!baseline.empty()) before.add(once(baseline, environment, output), floor.seconds);
    }

    std::printf("medians of %d runs, warm page cache:\n", runs);
    print("cat", cat);
    print("pellux-app --once", app);
    if (!baseline.empty()) {
        print("baseline --once", before);
        std::printf("peak RSS against the baseline: %+.1f MiB (target within 16 MiB)\n",
                    bench::median(app.peakMiB) - bench::median(before.peakMiB));
    }
    std::printf("cat / pellux-app --once: %.2f x (target >= 0.50 x; median of the runs' ratios)\n",
                bench::median(app.ratio));
    return 0;
}
