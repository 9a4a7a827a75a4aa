#include "platform/FolderWatch.hpp"

#include <array>
#include <cstdint>
#include <sys/inotify.h>
#include <unistd.h>

namespace pellux {

namespace {

/// Changes of a folder's entries: a file replaced by a rename arrives with
/// IN_MOVED_TO, one written in place ends with IN_CLOSE_WRITE.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
/// An ancestor of a missing folder: only a folder appearing in it matters.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | kSelfEvents;

} // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void FolderWatch::arm(const std::vector<Folder>& folders) {
    for (const auto& [wd, watch] : watches_) ::inotify_rm_watch(fd_.get(), wd);
    watches_.clear();
    if (!fd_) return;
    struct Wanted {
        std::uint32_t mask = 0;
        Watch watch;
    };
    // One watch per path: a second watch of the same folder would replace
    // the first one's mask.
    std::map<std::filesystem::path, Wanted> wanted;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::error_code ec;
        const auto& path = folders[i].path;
        if (std::filesystem::is_directory(path, ec)) {
            auto& want = wanted[path];
            want.mask |= kEntryEvents | kSelfEvents | (folders[i].modifications ? IN_MODIFY : 0);
            want.watch.folders.push_back(i);
            continue;
        }
        for (auto up = path.parent_path(); !up.empty(); up = up.parent_path()) {
            if (std::filesystem::is_directory(up, ec)) {
                wanted[up].mask |= kAncestorEvents;
                wanted[up].watch.ancestor = true;
                break;
            }
            if (up == up.parent_path()) break;
        }
    }
    for (auto& [path, want] : wanted) {
        const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), want.mask);
        if (wd >= 0) watches_[wd] = std::move(want.watch);
    }
}

bool FolderWatch::drain(const std::function<void(const Event&)>& take) {
    bool layout = false;
    alignas(inotify_event) std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                layout = true;
                continue;
            }
            // A watch given up by `arm` still reports its end.
            const auto found = watches_.find(event->wd);
            if (found == watches_.end()) continue;
            if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                layout = true; // a watched folder, or an ancestor, went
                continue;
            }
            const bool isFolder = (event->mask & IN_ISDIR) != 0;
            // In an ancestor, a folder on the way to a missing one may have come.
            if (found->second.ancestor && isFolder && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) layout = true;
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            for (const std::size_t folder : found->second.folders) take(Event{folder, name, isFolder});
        }
    }
    return layout;
}

} // namespace pellux
