// Another machine's export stream, as a connection reads it and keeps it.
//
// Input: the bytes of a stream. They are fed to the reader in pieces whose
// sizes follow from the input, and the events go into the machine's kept
// state under a scratch home. Cutting must not change what is read; every
// event must be sane (ids safe as file names, clocks plausible); the
// reader's buffer stays within one line; and nothing is ever written
// outside the machine's own folder, whose files are exactly what the state
// says it keeps.

#include <algorithm>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "machines/MachineState.hpp"
#include "machines/StreamReader.hpp"

using namespace pellux;
using fuzz::require;

namespace fs = std::filesystem;

namespace {

constexpr double arrival = 1765650000.0;

void checkEvent(const StreamEvent& event) {
    using T = StreamEvent::Type;
    if (event.clock) require(StreamReader::plausibleTime(*event.clock), "clocks are plausible");
    switch (event.type) {
    case T::header:
        require(event.format == StreamReader::format && event.clock.has_value(), "a header has the format and a clock");
        require(event.host.size() <= StreamReader::maxTextLength, "the host name is cut");
        break;
    case T::claudeSession:
    case T::codexLog:
    case T::otel:
        require(event.body.is_object(), "bodies are objects");
        [[fallthrough]];
    case T::removed:
        if (event.type != T::otel) require(StreamReader::validId(event.id), "ids are safe", event.id);
        break;
    case T::synced:
    case T::heartbeat: break;
    }
}

/// Every file under `home`, relative to it.
std::vector<std::string> filesUnder(const fs::path& home) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) files.push_back(fs::relative(it->path(), home).string());
    return files;
}

void checkDisk(const fs::path& home, const MachineState& state) {
    std::size_t sessions = 0;
    const std::set<std::string> top = {"codex_logs.json", "otel_state.json", "machine.json"};
    for (const auto& file : filesUnder(home)) {
        const std::string prefix = "machines/devbox/";
        require(file.rfind(prefix, 0) == 0, "nothing is written outside the machine's folder", file);
        const std::string rest = file.substr(prefix.size());
        if (top.count(rest) != 0) continue;
        const std::string sessionsDir = "claude/sessions/";
        require(rest.rfind(sessionsDir, 0) == 0, "the folder holds only the kept files", file);
        const std::string name = rest.substr(sessionsDir.size());
        require(name.size() > 5 && name.ends_with(".json") && StreamReader::validId(name.substr(0, name.size() - 5)),
                "record files are named by safe ids", file);
        ++sessions;
    }
    require(sessions == state.sessionCount(), "one file per kept session");
    if (const auto logs = JSONFile::readDict(home / "machines" / "devbox" / "codex_logs.json"))
        require(logs->size() == state.codexLogCount(), "codex_logs.json holds the kept logs");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const fs::path home = fuzz::scratchDir() / "home";
    std::error_code ec;
    fs::remove_all(home, ec);

    StreamReader whole;
    const auto expected = whole.feed(input);

    StreamReader reader;
    MachineState state(home, "devbox");
    std::uint64_t h = fuzz::hashOf(input);
    std::vector<StreamEvent> events;
    std::string_view rest = input;
    double now = arrival;
    while (!rest.empty()) {
        const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + h % 97);
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t before = events.size();
        reader.feed(rest.substr(0, piece), events);
        rest.remove_prefix(piece);
        require(reader.pending() <= StreamReader::maxLine, "the reader keeps at most one line");
        for (std::size_t i = before; i < events.size(); ++i) {
            checkEvent(events[i]);
            state.apply(events[i], now);
            if (events[i].type == StreamEvent::Type::synced) state.flush();
            now += 0.5;
        }
        require(state.sessionCount() <= MachineState::maxSessions, "kept sessions are capped");
        require(state.codexLogCount() <= MachineState::maxCodexLogs, "kept logs are capped");
    }
    require(events == expected, "cutting the stream changes nothing read");
    require(reader.skipped() == whole.skipped(), "cutting the stream changes nothing skipped");

    state.flush();
    require(!state.dirty(), "a flushed state has nothing pending");
    checkDisk(home, state);

    // What was kept reads back as the same state in the next run.
    const MachineState again(home, "devbox");
    require(again.sessionCount() == state.sessionCount(), "kept sessions read back");
    require(again.codexLogCount() == state.codexLogCount(), "kept logs read back");
    return 0;
}
