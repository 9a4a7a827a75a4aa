#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ListenAddress.hpp"

namespace pellux::display {

/// Where to listen (port 0 picks a free one).
using Address = ListenAddress;

/// A command line that cannot be followed; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the command line asks for.
struct Options {
    bool help = false;
    bool serial = false;
    std::optional<Address> http;
    std::string key; ///< base32 pairing key, only with `http`; empty until paired
    /// Where --key-file reads the key from: a file, or "-" for standard input.
    std::optional<std::string> keyFile;
    std::optional<Address> web;
    std::optional<std::filesystem::path> state;

    /// Throws `UsageError`. No options at all means a USB board with its
    /// page on 127.0.0.1:8787.
    static Options parse(const std::vector<std::string>& args);
    /// With --key-file, reads the key's first line from that file, or from
    /// `standardInput` for "-", into `key`, checked as --key is: a key on
    /// the command line is in every local user's sight of the process list.
    /// Throws `UsageError` saying what is wrong; does nothing without it.
    void readKeyFile(int standardInput);
    static std::string helpText();
};

} // namespace pellux::display
