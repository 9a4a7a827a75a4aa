/*
 * Gives tests scratch space on disk: TempDir creates a unique directory through mkdtemp and
 * deletes its whole tree on destruction, while writeFile and readFile move whole files as raw
 * bytes.
 */
#include "support/TempDir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace pellux::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellux-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace pellux::test
