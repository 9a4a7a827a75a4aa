/*
 * Finds what keeps this user from a serial port without opening it. `probe` stats the device and
 * asks access(2) for read-write access. When refused, it compares this session's groups with the
 * account's current groups, which tells a stale login apart from a missing membership. It then
 * scans /proc for processes holding the device open. `permits` repeats the kernel's owner, group
 * and others choice on plain mode bits and serves that comparison here.
 */
#include "PortAccess.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellux::PortAccess {

namespace {

// When the group has no entry, or its entry does not fit the buffer, the number is returned
// instead, such as "20".
std::string groupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

/// This session's identity: effective user and group and the supplementary groups.
Identity sessionIdentity() {
    // The effective group comes first, followed by the supplementary groups, so the primary group
    // counts even when getgroups leaves it out.
    Identity who{static_cast<unsigned>(::geteuid()), {static_cast<unsigned>(::getegid())}};
    // Asking with size 0 returns the count only; an error (-1) becomes an empty list.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
    for (int i = 0; i < got; ++i) who.groups.push_back(groups[static_cast<std::size_t>(i)]);
    return who;
}

/// The account's identity as the group database has it now: what a new
/// login would get.
Identity accountIdentity() {
    // If the account cannot be looked up, the list of groups stays empty, so `permits` falls back
    // to the others' bits.
    Identity who{static_cast<unsigned>(::geteuid()), {}};
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return who;
    // Starts with room for 64 groups. When there are more, getgrouplist fails and sets `count` to
    // the number needed, so the buffer is resized and the call is repeated once.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return who;
    }
    for (int i = 0; i < count; ++i) who.groups.push_back(groups[static_cast<std::size_t>(i)]);
    return who;
}

// getline drops the trailing newline of comm; an unreadable file gives an empty name.
std::string commandName(const std::filesystem::path& process) {
    std::ifstream in(process / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

// With mode 0660, owner 1000 and group 20: uid 1000 uses the owner's bits 6 and is allowed, and a
// member of group 20 uses 6 and is allowed too. Anyone else gets 0 and is refused. With mode 0066
// the owner is refused even though the group's bits would allow access.
bool permits(const Ownership& file, const Identity& who) {
    if (who.uid == 0) return true;
    unsigned bits = file.mode & 07u; // others
    if (who.uid == file.owner)
        bits = (file.mode >> 6) & 07u;
    else if (std::find(who.groups.begin(), who.groups.end(), file.group) != who.groups.end())
        bits = (file.mode >> 3) & 07u;
    // Both read (4) and write (2) must be set; execute is ignored.
    return (bits & 06u) == 06u;
}

std::vector<Holder> holders(const std::filesystem::path& device, const std::filesystem::path& proc) {
    std::error_code ec;
    // Resolving links lets a /dev/serial/by-id name match the real device that the descriptor
    // links point to.
    const auto target = std::filesystem::weakly_canonical(device, ec);
    if (ec) return {};
    std::vector<Holder> found;
    for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        long pid = 0;
        const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only entries whose whole name is a number are processes, so "self" and "sys" are
        // skipped.
        if (error != std::errc() || rest != name.data() + name.size()) continue;
        // Unreadable for another user's process without root: it is skipped.
        std::error_code fdError;
        for (std::filesystem::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const auto link = std::filesystem::read_symlink(fd->path(), linkError);
            if (linkError || link != target) continue;
            found.push_back({pid, commandName(it->path())});
            // One matching descriptor is enough, so each process is listed once.
            break;
        }
    }
    std::sort(found.begin(), found.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return found;
}

Obstacles probe(const std::string& port, const std::filesystem::path& proc) {
    Obstacles obstacles;
    struct stat info {};
    // A port that cannot be stat'ed yields default obstacles, so nothing is reported against it.
    if (::stat(port.c_str(), &info) != 0) return obstacles; // gone since it was listed
    obstacles.group = groupName(info.st_gid);
    const Ownership file{static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid),
                         static_cast<unsigned>(info.st_gid)};
    // Only the group's read and write bits decide whether joining the group would be offered as a
    // remedy.
    obstacles.groupGrants = ((file.mode >> 3) & 06u) == 06u;
    // access(2) rather than the mode bits alone: the udev rule's "uaccess"
    // grants the logged-in user an ACL entry the bits do not show.
    obstacles.denied = ::access(port.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
    // `denied` needs EACCES; other access failures do not count as a denial. The groups are
    // compared only after a denial.
    if (obstacles.denied)
        obstacles.memberAfterLogin = !permits(file, sessionIdentity()) && permits(file, accountIdentity());
    obstacles.holders = holders(port, proc);
    return obstacles;
}

} // namespace pellux::PortAccess
