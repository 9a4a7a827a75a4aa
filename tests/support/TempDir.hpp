#pragma once

#include <filesystem>
#include <string>

namespace pellux::test {

/// A fresh directory under the system's temporary folder, removed with
/// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Writes `content` to `path`, creating its directories.
void writeFile(const std::filesystem::path& path, const std::string& content);
/// The whole file; fails the current test when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace pellux::test
