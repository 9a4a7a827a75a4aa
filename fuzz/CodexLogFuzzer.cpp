// Codex session logs, read incrementally while Codex appends to them.
//
// Input: the bytes of one log. They are appended to a file in pieces whose
// sizes follow from the input, with a scan after each piece; the result
// must be what the complete lines give when folded all at once. The limits
// found then go where the engine takes them: into the usage history and the
// forecast, whose arithmetic must hold for any window and reset a log claims.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "insight/Forecast.hpp"
#include "insight/UsageHistory.hpp"
#include "sources/CodexProvider.hpp"

using namespace pellux;
using fuzz::require;

namespace {

constexpr double mtime = 1760000000.0;

/// What the complete lines of `bytes` say, each folded on its own.
CodexSummary expected(std::string_view bytes) {
    CodexSummary summary;
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n')) {
        if (lf <= LogTail::longestLine) summary.apply(bytes.substr(0, lf), mtime);
        bytes.remove_prefix(lf + 1);
    }
    summary.last = mtime;
    return summary;
}

std::string describe(const CodexSummary& s) {
    Json limits = Json::array();
    for (const auto& l : s.limits)
        limits.push_back({{"k", l.key}, {"p", l.pct ? Json(*l.pct) : Json()}, {"r", l.resetsAt}, {"w", l.window}});
    return fuzz::show(Json{{"cwd", s.cwd},
                           {"model", s.model},
                           {"tokens", s.tokens},
                           {"days", s.lastByDay},
                           {"limits", limits},
                           {"limitsTS", s.limitsTS},
                           {"last", s.last}});
}

/// Samples the limits three times, as successive polls would, each time with
/// the reset times passed round among the windows (so a series sees its
/// reset jump between whatever values the log holds), and forecasts.
void forecast(const std::vector<Limit>& limits) {
    if (limits.empty()) return;
    UsageHistory history(fuzz::scratchDir() / "history.jsonl", 600, FileAccess::readOnly);
    Account account;
    account.id = "codex:fuzz";
    std::size_t turn = 0;
    for (const double t : {mtime - 1800, mtime - 900, mtime}) {
        account.limits = limits;
        for (std::size_t i = 0; i < limits.size(); ++i)
            account.limits[i].resetsAt = limits[(i + turn) % limits.size()].resetsAt;
        history.record({account}, t);
        ++turn;
    }
    for (const auto& annotated : Forecast::annotate({account}, history, mtime))
        for (const auto& limit : annotated.limits) {
            for (const int p : limit.hist) require(p >= 0 && p <= 100, "chart points are percentages");
            require(!limit.eta || static_cast<double>(*limit.eta) > mtime, "a run-out time lies ahead");
        }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) fuzz::fail("cannot write the log file");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const auto path = fuzz::scratchDir() / "log.jsonl";
    const CodexSummary reference = expected(bytes);

    // Appended piece by piece, scanned after each piece.
    CodexProvider provider{Config{}, Env{}};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fuzz::fail("cannot open the log file");
    std::uint64_t state = fuzz::hashOf(bytes) | 1;
    CodexSummary summary = provider.scan(path, mtime);
    for (std::size_t at = 0; at < size;) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + state % 97);
        writeAll(fd, bytes.substr(at, piece));
        at += piece;
        summary = provider.scan(path, mtime);
    }
    ::close(fd);
    require(summary == reference, "scanning in pieces gives what the complete lines give",
            "pieces: " + describe(summary) + "\nlines:  " + describe(reference));

    // Read in one go by a provider that never saw the file.
    CodexProvider fresh{Config{}, Env{}};
    require(fresh.scan(path, mtime) == reference, "scanning at once gives what the complete lines give");
    forecast(reference.limits);

    // Cut short in place (same inode): read again from the start.
    if (size > 0) {
        const std::size_t keep = static_cast<std::size_t>(fuzz::hashOf(bytes) % size);
        if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) fuzz::fail("cannot truncate the log file");
        require(provider.scan(path, mtime) == expected(bytes.substr(0, keep)),
                "a truncated log is read again from its start");
    }
    return 0;
}
