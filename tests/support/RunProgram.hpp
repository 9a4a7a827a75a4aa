#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellux::test {

struct ProgramResult {
    int exitStatus = -1; ///< exit code, or 128 + signal
    std::string out;
    std::string err;
    double seconds = 0;
};

/// Runs `program` with `args` the way a shell would, with `input` on its
/// standard input, this process's environment changed by `environment`
/// (a value sets the variable, nothing unsets it), and both outputs
/// captured. Gives up and kills the program after `timeout` seconds.
/// A `fileSizeLimit` caps every file the program writes at that many bytes
/// (writes beyond it fail with EFBIG, as on a full disk).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& environment = {},
                         double timeout = 60, std::optional<long> fileSizeLimit = std::nullopt);

} // namespace pellux::test
