/*
 * Answers questions about processes by reading Linux /proc text files: stat for state and parent,
 * comm, cmdline and environ. `descendants` builds a parent-to-children map from one scan of the
 * numeric /proc entries and walks it. `matching` filters the same scan by command line and
 * environment. A process that vanished or cannot be read yields empty file contents, so it drops
 * out instead of raising an error.
 */
#include "support/ProcessTable.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace pellux::test::ProcessTable {

namespace {

std::string readAll(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The state letter and the parent of a process, from /proc/PID/stat; the
/// command name in parentheses may hold blanks and parentheses itself.
bool readStat(pid_t pid, char& state, pid_t& parent) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used because the command name may contain ')'. For "12 (a) b) S 1 …", the
    // rest " S 1 …" reads state S and parent 1.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        pid_t pid = 0;
        // The whole name must parse as a number, so entries such as "self" are skipped.
        const auto [ptr, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
        if (error == std::errc() && ptr == file.data() + file.size()) pids.push_back(pid);
    }
    return pids;
}

/// NUL-separated strings, as /proc keeps arguments and environments.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\0', start);
        // When no further NUL is found, the substring runs to the end. A trailing NUL ends the
        // loop with no empty last part.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

} // namespace

std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    for (const pid_t p : allProcesses()) {
        char state = 0;
        pid_t parent = 0;
        // Zombies are left out of the map, so neither they nor anything listed under them is
        // reported.
        if (readStat(p, state, parent) && state != 'Z') children.emplace(parent, p);
    }
    std::vector<pid_t> found;
    // The search uses a stack, so it runs depth-first. The start pid itself is never added to
    // `found`.
    std::vector<pid_t> queue = {pid};
    while (!queue.empty()) {
        const pid_t next = queue.back();
        queue.pop_back();
        const auto [first, last] = children.equal_range(next);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return found;
}

std::string name(pid_t pid) {
    std::string comm = readAll("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

std::string commandLine(pid_t pid) {
    std::string joined;
    for (const auto& argument : split(readAll("/proc/" + std::to_string(pid) + "/cmdline"))) {
        if (!joined.empty()) joined += ' ';
        joined += argument;
    }
    return joined;
}

std::vector<pid_t> matching(const std::string& argument, const std::string& environmentEntry) {
    std::vector<pid_t> found;
    for (const pid_t pid : allProcesses()) {
        // The calling process is excluded even when its own arguments contain `argument`.
        if (pid == ::getpid() || !alive(pid) || commandLine(pid).find(argument) == std::string::npos) continue;
        if (environmentEntry.empty()) {
            found.push_back(pid);
            continue;
        }
        // An environ file this user cannot read comes back empty, so such a process never matches
        // a non-empty `environmentEntry`.
        for (const auto& entry : split(readAll("/proc/" + std::to_string(pid) + "/environ")))
            if (entry == environmentEntry) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

bool alive(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    // 'Z' (zombie) and 'X' (dead) both count as not running, as does a missing stat file.
    return readStat(pid, state, parent) && state != 'Z' && state != 'X';
}

} // namespace pellux::test::ProcessTable
