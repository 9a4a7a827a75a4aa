#pragma once

// Whether a program's output goes to systemd's journal.

namespace pellux::Journal {

/// Whether descriptor `fd` is the journal stream systemd names in
/// `journalStream` (the value of $JOURNAL_STREAM, "<device>:<inode>", which
/// systemd sets for a service whose output it connects to the journal).
/// False when `journalStream` is null or malformed, when `fd` is not open,
/// and when the output was redirected elsewhere since (the variable is
/// inherited, the descriptor may not be).
bool isJournalStream(int fd, const char* journalStream);

/// `isJournalStream` for standard output and this process's $JOURNAL_STREAM.
bool standardOutputIsJournal();

} // namespace pellux::Journal
