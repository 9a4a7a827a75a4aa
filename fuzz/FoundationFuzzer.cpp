// The small text and number helpers every reader leans on: shell quoting
// (the hook command in Claude Code's settings), UTF-8 repair, the display's
// ASCII folding, loose numbers, and times from untrusted numbers.
//
// Input: any bytes; read as text, and its first eight bytes as a double.

#include <cmath>
#include <cstring>
#include <string>

#include "FuzzSupport.hpp"
#include "foundation/Formatting.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/ShellQuote.hpp"
#include "foundation/Unicode.hpp"

using namespace pellux;
using fuzz::require;

namespace {

/// Strict UTF-8 (RFC 3629): no overlong forms, surrogates or values above U+10FFFF.
bool isValidUTF8(std::string_view s) {
    // Walks the text one sequence at a time: the lead byte gives the length n and its payload
    // bits, and each following byte adds six bits. For example, C3 A9 gives n = 2 and cp = 0xE9,
    // which passes because it is at least 0x80.
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned char c = b(i);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4, cp = c & 0x07;
        } else {
            // A continuation byte in lead position, or a lead byte of F8 or above, makes the text
            // invalid.
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        // Indexed by n, this is the smallest code point each length may carry, so C0 80 (cp 0 in
        // two bytes) is rejected as overlong.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

void checkText(std::string_view text) {
    const std::string s(text);
    // Quoting and then unquoting must give back any bytes, including NULs and invalid UTF-8.
    require(shellUnquote(shellQuote(s)) == s, "a quoted word unquotes to itself", s);

    const std::string repaired = replaceInvalidUTF8(s);
    require(isValidUTF8(repaired), "repaired text is valid UTF-8", s);
    // Valid text must pass through the repair unchanged, and invalid text must come out different.
    require(isValidUTF8(s) == (repaired == s), "only invalid text is changed by the repair", s);

    // The limit follows from the input length and ranges over 0..39, so a 45-byte input gets a
    // limit of 5 and empty input a limit of 0.
    const int limit = static_cast<int>(s.size() % 40);
    const std::string folded = asciiFold(s, limit);
    require(static_cast<int>(folded.size()) <= limit, "folded text keeps to its limit", s);
    for (const char c : folded) require(c >= 32 && c <= 126, "folded text is printable ASCII", s);

    require(isValidUTF8(lowercased(repaired)) && isValidUTF8(capitalized(repaired)),
            "case mapping keeps text valid", repaired);

    // Only text that num accepts as a number is checked, and its value must not be NaN or
    // infinite.
    if (const auto n = num(Json(repaired))) require(std::isfinite(*n), "a loose number is finite", repaired);
}

void checkTime(double t) {
    const std::string day = localDay(t);
    require(day.size() >= 10, "a local day is a date", day);
    (void)localTZOffset(t);
    const auto start = startOfLocalDay(t);
    const auto next = startOfLocalDay(t, 1);
    if (start && next) require(*start < *next, "a day ends after it starts", std::to_string(t));
    // Containment is checked only for finite times below 1e15 in magnitude, comparing floor(t)
    // with the whole-second bounds of its day.
    if (std::isfinite(t) && start && next && std::fabs(t) < 1e15)
        require(static_cast<double>(*start) <= std::floor(t) && std::floor(t) < static_cast<double>(*next),
                "the local day holds its instant", std::to_string(t));
    (void)startOfLocalMonth(t, 1);

    (void)money(t);
    (void)ageText(t);
    const std::int64_t clamped = clampedInt64(t);
    // Where truncation yields a value, it must equal the clamped one.
    if (const auto truncated = truncatedInt64(t)) require(*truncated == clamped, "truncation agrees with clamping");
    // For any finite t, finiteSum must stay finite, even near the largest double, where t + t
    // would overflow.
    require(std::isfinite(finiteSum(t, t)) || !std::isfinite(t), "a sum of finite numbers stays finite");
    (void)roundTo(t, 4);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkText(fuzz::asText(data, size));
    // Inputs shorter than eight bytes test text only. Otherwise the first eight bytes become a
    // double bit for bit, so any pattern, NaN and infinities included, reaches checkTime.
    if (size >= sizeof(double)) {
        double t = 0;
        std::memcpy(&t, data, sizeof t);
        checkTime(t);
    }
    return 0;
}
