// The command line of pellux-display.

#include <gtest/gtest.h>

#include "Options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/UniqueFd.hpp"
#include "support/TempDir.hpp"

namespace pellux::display {
namespace {

constexpr const char* key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

TEST(Options, NoOptionsIsAUsbBoardWithItsPageOnTheDefaultPort) {
    const Options options = Options::parse({});
    EXPECT_TRUE(options.serial);
    EXPECT_EQ(options.web, (Address{"127.0.0.1", 8787}));
    EXPECT_FALSE(options.http.has_value());
    EXPECT_FALSE(options.state.has_value());
}

TEST(Options, ReadsEveryOption) {
    const Options options =
        Options::parse({"--serial", "--http", ":0", "--key", key, "--web=[::1]:8080", "--state", "/tmp/s.json"});
    EXPECT_TRUE(options.serial);
    EXPECT_EQ(options.http, (Address{"127.0.0.1", 0}));
    EXPECT_EQ(options.key, key);
    EXPECT_EQ(options.web, (Address{"::1", 8080}));
    EXPECT_EQ(options.state, std::filesystem::path("/tmp/s.json"));
    // Once any option is given, serial is no longer on by default: here only --http and --key are
    // asked for, so serial stays false.
    EXPECT_FALSE(Options::parse({"--http=0.0.0.0:80", "--key=" + std::string(key)}).serial)
        << "only what is asked for once options are given";
}

TEST(Options, Addresses) {
    const std::vector<std::pair<std::string, Address>> cases = {
        {"8787", {"127.0.0.1", 8787}},
        {":0", {"127.0.0.1", 0}},
        {"localhost:65535", {"localhost", 65535}},
        {"0.0.0.0:80", {"0.0.0.0", 80}},
        {"[::]:9", {"::", 9}},
    };
    for (const auto& [text, address] : cases) {
        EXPECT_EQ(Options::parse({"--web", text, "--serial"}).web, address) << text;
        // text() must give back the written form. The bare port and ":0" are left out because the
        // parser filled in their host, so their text differs from what was typed.
        if (text.find(':') != std::string::npos && text != ":0") {
            EXPECT_EQ(address.text(), text);
        }
    }
    // Each of these must throw UsageError: empty text, a missing or non-numeric port, a port above
    // 65535, an IPv6 host without brackets, a bracket not followed by a colon, empty brackets, and
    // a negative port.
    for (const std::string bad : {"", "host:", "host:port", "host:65536", "::1:80", "[::1]80", "[]:80", "1:-2"})
        EXPECT_THROW(Options::parse({"--web", bad, "--serial"}), UsageError) << bad;
}

TEST(Options, RefusesWhatCannotBeFollowed) {
    // Each list must be refused with a UsageError whose message contains the given text. The cases
    // show that --key and --key-file need --http and exclude each other, and that --web or --state
    // alone leave nothing to receive from.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--serial", "--key", key}, "--key is only used with --http"},
        {{"--serial", "--key-file", "k"}, "--key-file is only used with --http"},
        {{"--http", ":0", "--key", key, "--key-file", "k"}, "--key and --key-file contradict each other"},
        {{"--http", ":0", "--key-file", ""}, "--key-file needs a file name, or - for standard input"},
        {{"--http", ":0", "--key", "not base32 0189"}, "--key: pairing key is not base32"},
        {{"--http", ":0", "--key", "---"}, "--key: no pairing key"},
        {{"--web", ":0"}, "nothing to receive from"},
        {{"--state", "s.json"}, "nothing to receive from"},
        {{"--serial", "--web"}, "--web needs a value"},
        {{"--serial=yes"}, "--serial takes no value"},
        {{"--serial", "--state", ""}, "--state needs a file name"},
        {{"--serial", "--frobnicate"}, "unknown option: --frobnicate"},
    };
    for (const auto& [args, message] : cases) {
        try {
            Options::parse(args);
            // Reached only when parse returned, so a list that should have been refused was
            // accepted.
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(args);
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(Options, TheWifiSideMayWaitToBePaired) {
    // --http without --key or --key-file is accepted, and the key stays empty.
    const Options options = Options::parse({"--http", ":0"});
    EXPECT_EQ(options.http, (Address{"127.0.0.1", 0}));
    EXPECT_EQ(options.key, "");
}

/// The key --key-file reads, or the message it refuses with; `input` is
/// what standard input holds.
std::string keyFrom(const std::string& keyFile, const std::string& input = "") {
    // ends[0] is the read end, handed to readKeyFile as standard input; ends[1] is the write end.
    int ends[2];
    if (::pipe(ends) != 0) return "no pipe";
    const UniqueFd reading(ends[0]);
    {
        // The write end closes when this block ends, before any reading, so a read sees end of
        // file after `input` instead of blocking.
        const UniqueFd writing(ends[1]);
        // A short write returns a marker that matches no expected key or message, so the case
        // fails instead of hanging.
        if (::write(writing.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "no write";
    }
    // parse only records the file name; the key is read later, when readKeyFile is given the
    // descriptor to use for "-".
    Options options = Options::parse({"--http", ":0", "--key-file", keyFile});
    try {
        options.readKeyFile(reading.get());
        return options.key;
    } catch (const UsageError& error) {
        // A refusal becomes the returned text, so callers compare keys and messages the same way.
        return error.what();
    }
}

TEST(Options, TheKeyComesFromAFileOrStandardInput) {
    test::TempDir dir;
    test::writeFile(dir / "key", std::string(key) + "\n");
    // Leading and trailing spaces and the carriage return are trimmed, and only the first line
    // counts, so "next line" is ignored.
    test::writeFile(dir / "padded", "  " + std::string(key) + " \r\nnext line\n");
    // A file holding only a line feed counts as holding no key.
    test::writeFile(dir / "empty", "\n");
    test::writeFile(dir / "wrong", "not base32 0189\n");
    struct Case {
        const char* desc;
        std::string keyFile;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a file", (dir / "key").string(), "", key},
        {"its first line, trimmed", (dir / "padded").string(), "", key},
        {"standard input", "-", std::string(key) + "\n", key},
        {"standard input without an end of line", "-", key, key},
        {"an empty file", (dir / "empty").string(), "", "--key-file: no pairing key in " + (dir / "empty").string()},
        {"nothing on standard input", "-", "", "--key-file: no pairing key in standard input"},
        {"not a key", (dir / "wrong").string(), "", "--key-file: pairing key is not base32"},
        {"a missing file", (dir / "missing").string(), "",
         "--key-file: cannot read " + (dir / "missing").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string got = keyFrom(c.keyFile, c.input);
        // A prefix match lets a message carry more text after the expected part.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.desc << ": " << got;
    }
    Options plain = Options::parse({"--http", ":0", "--key", key});
    // Without --key-file, readKeyFile does not use the descriptor, even an invalid -1, and the
    // --key value is kept.
    plain.readKeyFile(-1);
    EXPECT_EQ(plain.key, key) << "nothing to read without --key-file";
}

TEST(Options, HelpNeedsNothingElse) {
    EXPECT_TRUE(Options::parse({"--help"}).help);
    // Help wins even over a list that would otherwise be refused: "--web :0" alone has nothing to
    // receive from.
    EXPECT_TRUE(Options::parse({"--web", ":0", "-h"}).help);
    // The help text must name each option together with its value placeholder.
    for (const char* option :
         {"--serial", "--http HOST:PORT", "--key BASE32", "--key-file FILE", "--web HOST:PORT", "--state FILE"})
        EXPECT_NE(Options::helpText().find(option), std::string::npos) << option;
}

} // namespace
} // namespace pellux::display
