#include "foundation/Unicode.hpp"

#include <utf8proc.h>

namespace pellux {

namespace {


/// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when the
/// bytes there do not begin one. `skip` receives how many bytes form the
/// longest valid-looking prefix, so that one U+FFFD replaces it.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t& skip) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    skip = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return 0;
        skip = k + 1;
    }
    return length;
}

} // namespace

std::string asciiFold(const std::optional<std::string>& text, int limit) {
    if (!text || text->empty() || limit <= 0) return "";
    const std::string valid = replaceInvalidUTF8(*text);
    utf8proc_uint8_t* decomposed = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                     &decomposed, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    std::string out;
    if (length >= 0 && decomposed != nullptr) {
        // In UTF-8 every byte of a multi-byte scalar is >= 0x80, so keeping
        // the bytes 32...126 keeps exactly the printable ASCII scalars.
        for (utf8proc_ssize_t i = 0; i < length && static_cast<int>(out.size()) < limit; ++i) {
            const auto c = decomposed[i];
            if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
        }
    }
    std::free(decomposed);
    return out;
}

std::string replaceInvalidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    std::size_t skip = 0;
    // Fast path: most text is valid and is returned as one copy.
    while (i < bytes.size()) {
        const std::size_t n = utf8Sequence(bytes, i, skip);
        if (n == 0) break;
        i += n;
    }
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        const std::size_t n = utf8Sequence(bytes, i, skip);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += skip;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

/// Applies `map(scalar, startOfWord)` to every scalar of valid UTF-8 text.
template <typename Map> std::string mapScalars(std::string_view text, Map map) {
    const std::string valid = replaceInvalidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
    auto remaining = static_cast<utf8proc_ssize_t>(valid.size());
    bool startOfWord = true;
    while (remaining > 0) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &scalar);
        if (n <= 0) break; // cannot happen on valid text
        const bool blank = scalar == ' ' || scalar == '\t' || scalar == '\n' || scalar == '\r';
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t m = utf8proc_encode_char(blank ? scalar : map(scalar, startOfWord), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(m));
        startOfWord = blank;
        bytes += n;
        remaining -= n;
    }
    return out;
}

} // namespace

std::string lowercased(std::string_view text) {
    return mapScalars(text, [](utf8proc_int32_t c, bool) { return utf8proc_tolower(c); });
}

std::string capitalized(std::string_view text) {
    return mapScalars(text,
                      [](utf8proc_int32_t c, bool first) { return first ? utf8proc_totitle(c) : utf8proc_tolower(c); });
}

} // namespace pellux
