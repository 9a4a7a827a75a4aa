#include "foundation/ShellQuote.hpp"

#include <cctype>
#include <cstring>

namespace pellux {

namespace {

bool isShellSafe(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::strchr("@%+=:,./_-", c) != nullptr && c != '\0';
}

} // namespace

std::string shellQuote(std::string_view s) {
    bool safe = !s.empty();
    for (const char c : s) safe = safe && isShellSafe(static_cast<unsigned char>(c));
    if (safe) return std::string(s);
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string shellUnquote(std::string_view s) {
    std::string out;
    char quote = 0;
    bool escaped = false;
    // Byte by byte is enough: every character with a meaning here is ASCII,
    // and the bytes of other characters are kept as they come.
    for (const char c : s) {
        if (escaped) {
            out.push_back(c);
            escaped = false;
        } else if (quote == 0) {
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\')
                escaped = true;
            else
                out.push_back(c);
        } else if (c == quote) {
            quote = 0;
        } else if (quote == '"' && c == '\\') {
            escaped = true;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace pellux
