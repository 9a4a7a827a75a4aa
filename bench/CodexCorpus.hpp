#pragma once

// A realistic corpus of Codex session logs for the benchmarks: a few logs of
// 100-200 MB and many small ones, mostly long response lines, with the
// events the provider reads where Codex writes them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace pellux::bench {

/// A fresh folder under the temporary directory, removed with everything in
/// it when this object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Log lines as Codex writes them, drawn from a fixed pool so that writing
/// hundreds of megabytes stays quick.
class LineMaker {
public:
    explicit LineMaker(unsigned seed);

    /// One user turn: its context, then a few model requests, each a few
    /// response items followed by a token event with rate limits.
    void turn(std::string& out, double t, double& total);
    /// The first line of a log, with long instructions.
    std::string sessionMeta(double t);
    /// Appends a line the provider parses, counting its bytes.
    void event(std::string& out, const std::string& line);
    /// Bytes of the lines the provider has to parse.
    std::uint64_t eventBytes() const { return eventBytes_; }

private:
    std::string tokenCount(double t, double total);
    std::string text(std::size_t size);
    std::string base64(std::size_t size);
    std::string reasoning();
    std::string functionCall();
    std::string commandOutput();
    std::string message();
    std::string agentEvent();

    std::mt19937 random_;
    std::vector<std::string> pool_;
    std::uint64_t eventBytes_ = 0;
};

/// Where the logs of a corpus go and when each was last written.
struct CorpusLayout {
    std::vector<std::filesystem::path> files;
    std::vector<double> mtimes;
};

/// Four large logs (three quarters of the corpus) and 200 small ones under
/// `<codexDir>/sessions/YYYY/MM/DD/`, all modified within the day before
/// `now` so that every one is read and counts as a session.
CorpusLayout layOut(const std::filesystem::path& codexDir, double now);

/// Writes about `megabytes` of logs where `layout` says, with their times.
void writeCorpus(const CorpusLayout& layout, double megabytes, LineMaker& maker);

/// The total size of the files.
std::uint64_t totalBytes(const std::vector<std::filesystem::path>& files);

/// Writes all of `bytes` to `fd`, or exits the benchmark.
void writeAll(int fd, const std::string& bytes);
/// Sets a file's access and modification times to `t`.
void setTime(const std::filesystem::path& path, double t);

/// What a child process took: wall time, CPU time and peak memory.
struct ChildRun {
    double seconds = 0;
    double user = 0;
    double system = 0;
    long peakKiB = 0;
    int status = -1;
};

/// Runs `argv` with standard output sent to `output` ("/dev/null" when
/// empty) and the environment changed by `environment` ("NAME=value"), and
/// measures it with wait4.
ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                  const std::string& output = "");
/// `cat` of every file to /dev/null: the floor of reading them.
ChildRun catFiles(const std::vector<std::filesystem::path>& files);

double median(std::vector<double> values);

} // namespace pellux::bench
