#pragma once

// Shared pieces of the fuzz targets: reporting a broken property so that
// libFuzzer keeps the input, cutting an input into parts, a scratch
// directory per process, and a fixed time zone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux::fuzz {

/// Prints which property broke and aborts; libFuzzer saves the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "\n==== property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

/// A JSON value as text for a report, whatever it holds.
inline std::string show(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// The input cut at NUL bytes into at most `count` parts (the last part
/// keeps any further NULs). JSON text never holds a raw NUL, so a corpus of
/// JSON documents joined by NULs stays readable.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const std::size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        out.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    out.push_back(input);
    return out;
}

/// A small deterministic hash of the input, for choices (split points,
/// piece sizes) that should follow the input without taking bytes from it.
inline std::uint64_t hashOf(std::string_view input) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : input) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

/// A directory of this process under $TMPDIR (or /tmp), made on first use
/// and removed at a normal exit. A crashing run leaves it behind, so the
/// runner points TMPDIR at a directory it removes itself.
inline const std::filesystem::path& scratchDir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string pattern = (std::filesystem::temp_directory_path() / "pellux-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
            path = pattern;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

/// A zone with daylight saving time, so that calendar arithmetic meets
/// 23- and 25-hour days; and the same zone on every machine.
inline void useFixedZone() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

} // namespace pellux::fuzz
