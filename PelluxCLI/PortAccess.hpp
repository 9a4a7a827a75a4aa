#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pellux::PortAccess {

/// Who owns a file and how its mode lets others in.
struct Ownership {
    unsigned mode = 0; ///< permission bits, as in st_mode
    unsigned owner = 0;
    unsigned group = 0;
};

/// Whom a permission check is about: a user id and every group id it counts
/// as a member of (its primary group included).
struct Identity {
    unsigned uid = 0;
    std::vector<unsigned> groups;
};

/// Whether the mode bits let `who` read and write: root always; the owner by
/// the owner's bits alone, a member of the group by the group's bits alone,
/// anyone else by the others' bits, as the kernel decides (the first class
/// that matches counts, even when a later one would grant more).
bool permits(const Ownership& file, const Identity& who);

/// A process that has a port open.
struct Holder {
    long pid = 0;
    std::string name; ///< its command name (/proc/PID/comm)

    bool operator==(const Holder&) const = default;
};

/// What stops this user from using a port; nothing stops it when `denied`
/// is false and there are no holders.
struct Obstacles {
    bool denied = false;            ///< this process may not read and write it
    std::string group;              ///< the port's group by name (its number when it has none)
    bool groupGrants = false;       ///< its group may read and write it
    bool memberAfterLogin = false;  ///< the account is in that group, but this session started before
    std::vector<Holder> holders;    ///< processes that have it open, as far as this user can see

    bool operator==(const Obstacles&) const = default;
};

/// The processes under `proc` with a descriptor open on `device` (compared
/// by the descriptor's link target), each once, by pid. A process whose
/// descriptors this user may not read is left out: without root, other
/// users' processes cannot be seen.
std::vector<Holder> holders(const std::filesystem::path& device, const std::filesystem::path& proc = "/proc");

/// The obstacles to this process using `port`, found without opening it
/// (opening a serial port resets many boards): access(2) for the
/// permission, which honours the ACL that logind's "uaccess" grants, the
/// account's groups from the group database for the remedy, and `holders`.
Obstacles probe(const std::string& port, const std::filesystem::path& proc = "/proc");

} // namespace pellux::PortAccess
