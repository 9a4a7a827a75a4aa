#include "Options.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/OptionReader.hpp"
#include "foundation/UniqueFd.hpp"

#include "transport/Pairing.hpp"
#include "transport/TransportError.hpp"

namespace pellux::display {

namespace {

// Used only for the page address chosen when no arguments are given.
constexpr std::string_view defaultHost = "127.0.0.1";

/// The address in `text`; throws `UsageError` saying what to give.
Address address(std::string_view text) {
    const auto parsed = Address::parse(text);
    // For example "abc" gives: not an address: "abc" (give HOST:PORT).
    if (!parsed) throw UsageError("not an address: \"" + std::string(text) + "\" (give HOST:PORT)");
    return *parsed;
}

/// Whether `key` decodes; throws `UsageError` naming `option` otherwise.
void checkKey(const std::string& option, const std::string& key) {
    // The decoded key is discarded: only whether decoding throws matters here.
    try {
        (void)Pairing::decodeKey(key);
    } catch (const TransportError& error) {
        throw UsageError(option + ": " + error.what());
    }
}

/// The first line `fd` holds, without its end of line and surrounding
/// blanks; read a byte at a time so that nothing after it is taken from a
/// shared standard input. A key is a few dozen characters: longer is not one.
std::string firstLine(int fd, const std::string& what) {
    // A line is cut at 1024 bytes, which then fails the key check instead of growing without
    // bound.
    constexpr std::size_t limit = 1024;
    std::string line;
    while (line.size() < limit) {
        char c = 0;
        // One byte per read, so nothing past the newline is consumed from a shared descriptor.
        const ssize_t n = ::read(fd, &c, 1);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UsageError("--key-file: cannot read " + what + ": " + std::strerror(errno));
        // End of input also ends the line, so a file without a final newline still works.
        if (n == 0 || c == '\n') break;
        line += c;
    }
    // An empty or blank first line is refused; " KEY\r" trims to "KEY", which handles files with
    // CRLF line ends.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) throw UsageError("--key-file: no pairing key in " + what);
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

Options Options::parse(const std::vector<std::string>& args) {
    Options options;
    bool keyGiven = false;
    OptionReader<UsageError> reader(args);
    while (reader.next()) {
        const std::string& name = reader.name();
        if (name == "--help" || name == "-h") {
            reader.noValue();
            options.help = true;
        } else if (name == "--serial") {
            reader.noValue();
            options.serial = true;
        } else if (name == "--http") {
            options.http = address(reader.value());
        } else if (name == "--key") {
            options.key = reader.value();
            keyGiven = true;
        } else if (name == "--key-file") {
            options.keyFile = reader.value();
            // An empty name is refused here; "-" is taken later as standard input.
            if (options.keyFile->empty()) throw UsageError("--key-file needs a file name, or - for standard input");
        } else if (name == "--web") {
            options.web = address(reader.value());
        } else if (name == "--state") {
            const std::string path = reader.value();
            if (path.empty()) throw UsageError("--state needs a file name");
            options.state = path;
        } else {
            throw UsageError("unknown option: " + name);
        }
    }
    // --help skips all the combination checks, including the key check.
    if (options.help) return options;

    // Only a completely empty command line gets this default; "--state FILE" alone still fails the
    // check below.
    if (args.empty()) {
        options.serial = true;
        options.web = Address{std::string(defaultHost), 8787};
    }
    if (!options.serial && !options.http) throw UsageError("nothing to receive from: give --serial, --http or both");
    if (!options.http && keyGiven) throw UsageError("--key is only used with --http");
    if (!options.http && options.keyFile) throw UsageError("--key-file is only used with --http");
    // Both key options together are refused even if they hold the same key.
    if (keyGiven && options.keyFile) throw UsageError("--key and --key-file contradict each other: give the key once");
    // Only an inline key is checked here; a key file is checked in readKeyFile.
    if (keyGiven) checkKey("--key", options.key);
    return options;
}

void Options::readKeyFile(int standardInput) {
    // Without --key-file the key from --key, or none, stays as it is.
    if (!keyFile) return;
    if (*keyFile == "-") {
        key = firstLine(standardInput, "standard input");
    } else {
        // O_CLOEXEC keeps the key file from being inherited by child processes, and UniqueFd
        // closes it on return or throw.
        const UniqueFd fd(::open(keyFile->c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw UsageError("--key-file: cannot read " + *keyFile + ": " + std::strerror(errno));
        key = firstLine(fd.get(), *keyFile);
    }
    // The same check as an inline key, naming --key-file instead.
    checkKey("--key-file", key);
}

std::string Options::helpText() {
    return "usage: pellux-display [--serial] [--http HOST:PORT] [--key BASE32 | --key-file FILE] "
           "[--web HOST:PORT] [--state FILE]\n"
           "\n"
           "A virtual Pellux display board: takes the usage document from pellux-app\n"
           "over a pseudo-terminal (as the board's USB serial port) and over HTTP (as\n"
           "its Wi-Fi side), and draws it on a web page.\n"
           "\n"
           "  --serial          open a pseudo-terminal and print \"serial: /dev/pts/N\";\n"
           "                    point pellux-app's serial_port at that path\n"
           "  --http HOST:PORT  take sealed updates at POST /api/v2/snapshot; prints\n"
           "                    \"http: HOST:PORT\" (port 0 picks a free one). Without a\n"
           "                    key it refuses updates until it is paired over USB\n"
           "  --key BASE32      the pairing key to start with (pellux-app's device_key);\n"
           "                    a pairing over the serial port replaces it. Other local\n"
           "                    users can see it in the process list: prefer --key-file\n"
           "  --key-file FILE   read that key from the first line of FILE, or of\n"
           "                    standard input when FILE is -\n"
           "  --web HOST:PORT   serve the board's page at / and its state at\n"
           "                    /api/v2/state; prints \"web: http://HOST:PORT/\"\n"
           "  --state FILE      also write the state to FILE whenever it changes, with\n"
           "                    the pairing key, so a restart stays paired (the file is\n"
           "                    private to its owner)\n"
           "  --help            print this text\n"
           "\n"
           "A missing host is 127.0.0.1. With no options at all it runs as\n"
           "--serial --web 127.0.0.1:8787. It runs until SIGTERM or SIGINT.\n";
}

} // namespace pellux::display
