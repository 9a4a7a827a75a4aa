/*
 * Decides whether a descriptor is systemd's journal stream by parsing the device and inode from
 * $JOURNAL_STREAM and comparing them with the descriptor's fstat.
 */
#include "platform/Journal.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace pellux::Journal {

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    int consumed = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2) return false;
    // %n records how far parsing reached, so trailing text such as "8:42x" is rejected.
    if (journalStream[consumed] != '\0') return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

bool standardOutputIsJournal() { return isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")); }

} // namespace pellux::Journal
