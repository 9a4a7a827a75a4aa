/*
 * Writes JSON atomically and reads it defensively. A write is serialized, sent to the target a
 * symbolic link resolves to, written to a hidden temporary file beside it, and renamed over it. A
 * guard deletes the temporary file if any step throws. A read opens without blocking, takes only
 * regular files, and checks bracket depth without recursion before parsing with invalid UTF-8
 * replaced.
 */
#include "foundation/JSONFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "foundation/Json.hpp"
#include "foundation/PelluxError.hpp"
#include "foundation/PrivateDirectories.hpp"
#include "foundation/Unicode.hpp"
#include "foundation/UniqueFd.hpp"
#include "foundation/WriteAll.hpp"

namespace pellux::JSONFile {

namespace {

std::string dump(const Json& value, int indent) {
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD instead of making
    // dump throw.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

/// A random (version 4) UUID in its canonical upper-case form.
std::string uuidString() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
    // EINTR is retried, and any other failure throws.
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw lastError("getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sets the version nibble to 4 and the variant's top bits to 10.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // Thirty-two hex digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

/// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    // Any exception thrown after the file is created, up to a successful rename, unwinds through
    // here and removes it. Copying is deleted so that one path is never unlinked twice.
    ~TempFileGuard() {
        if (!committed_) ::unlink(path_.c_str());
    }
    void commit() { committed_ = true; }

private:
    std::filesystem::path path_;
    bool committed_ = false;
};

} // namespace

std::filesystem::path writeTarget(const std::filesystem::path& url) {
    struct stat st {};
    // A missing file or a plain file is its own target; only a link is followed.
    if (::lstat(url.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return url;
    std::error_code ec;
    const auto pointsTo = std::filesystem::read_symlink(url, ec);
    // canonical resolves the whole chain of links and overwrites `ec`, so only its failure is
    // reported. pointsTo serves just the message.
    const auto target = std::filesystem::canonical(url, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            throw PelluxError("could not write " + url.string() + ": it is a link to " + pointsTo.string() +
                              ", which does not exist");
        throw PelluxError("could not write " + url.string() + ": its link cannot be followed (" + ec.message() + ")");
    }
    // The temporary file is created in the target's folder, so that folder must be writable.
    if (::access(target.parent_path().c_str(), W_OK) != 0)
        throw PelluxError("could not write " + url.string() + ": it is a link into " + target.parent_path().string() +
                          ", a folder you cannot write");
    return target;
}

void write(const Json& value, const std::filesystem::path& url, bool isPrivate, bool pretty, Flush flush) {
    std::string text = pretty ? dump(value, 2) : dump(value, -1);
    if (pretty) text.push_back('\n');
    writeAtomic(text, url, isPrivate, flush);
}

void writeAtomic(std::string_view data, const std::filesystem::path& link, bool isPrivate, Flush flush) {
    // The new file goes beside the link's target and is renamed over it:
    // replacing the link itself would silently cut it from the user's
    // repository.
    const std::filesystem::path url = writeTarget(link);
    // A bare file name has no parent path, so the current directory is used.
    const std::filesystem::path dir = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    createPrivateDirectories(dir);

    const std::filesystem::path temp = dir / (".tmp-" + uuidString());
    // O_EXCL makes the open fail on a name clash rather than open an existing file, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, isPrivate ? 0600 : 0666));
    if (!fd) throw lastError("create " + temp.string());
    // The guard starts only once the file exists, so a failed open leaves nothing to remove.
    TempFileGuard guard(temp);

    if (!writeAll(fd.get(), data)) throw lastError("write " + temp.string());
    if (isPrivate) {
        // The creation mode is filtered by the umask; set the exact mode.
        (void)::fchmod(fd.get(), 0600);
    } else if (struct stat old {}; ::stat(url.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // A file the user made private (settings.json often holds API keys)
        // stays private when it is replaced.
        (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    // The data reaches the disk before the rename, so after a crash the name never points at
    // unwritten content.
    if (flush == Flush::toDisk && ::fsync(fd.get()) != 0) throw lastError("fsync " + temp.string());
    // A close error is treated as a failed write.
    if (fd.close() != 0) throw lastError("close " + temp.string());

    if (::rename(temp.c_str(), url.c_str()) != 0) {
        // The reason is read from errno at once, before building the message can change it.
        const std::string reason = std::strerror(errno);
        throw PelluxError("could not write " + url.string() + ": " + reason);
    }
    // Marks the file as renamed, so the guard no longer removes it.
    guard.commit();

    if (flush == Flush::toDisk) {
        // Make the rename itself durable; the data is safe either way.
        UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd) (void)::fsync(dirFd.get());
    }
}

std::string line(const Json& value) {
    try {
        // Any exception from serialization yields "{}" rather than escaping.
        return dump(value, -1);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::optional<std::string> readBytes(const std::filesystem::path& url) {
    // Others can put anything where a file is expected: opening a named pipe
    // without O_NONBLOCK waits for a writer forever, and a device may never end.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    // fstat checks the descriptor already opened, so the file that passes the check is the one
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // Reads until end of file, retrying EINTR; any other error discards everything read so
        // far.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool nestsWithin(std::string_view bytes, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // Quotes, brackets and escapes are single ASCII bytes, so scanning bytes is enough. In `["]"]`
    // the inner ']' is inside a string and does not count.
    for (const char c : bytes) {
        if (inString) {
            // A backslash escapes only the next byte, so `\"` stays in the string, while in `\\"`
            // the quote ends it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // With limit 1, `[[]]` fails at its second '['.
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // Unbalanced closers are the parser's to refuse.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

std::optional<Json> parse(std::string_view bytes) {
    if (!nestsWithin(bytes)) return std::nullopt;
    // With exceptions off, a parse error returns a discarded value instead of throwing.
    Json value = Json::parse(replaceInvalidUTF8(bytes), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Json> read(const std::filesystem::path& url) {
    const auto bytes = readBytes(url);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::optional<Json> readDict(const std::filesystem::path& url) {
    auto value = read(url);
    // A valid file whose top level is an array, string or number gives nothing here.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

} // namespace pellux::JSONFile
