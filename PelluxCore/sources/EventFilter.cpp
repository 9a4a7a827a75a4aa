#include "sources/EventFilter.hpp"

#include <array>
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sources/EventFields.hpp"

namespace pellux::EventFilter {

namespace {

constexpr std::size_t kNameCount = EventFields::kinds.size();

/// An event name cut at its first underscore.
struct Word {
    std::string_view head; ///< up to the underscore
    std::string_view tail; ///< from the underscore on
};

constexpr std::array<Word, kNameCount> kWords = [] {
    std::array<Word, kNameCount> words{};
    for (std::size_t i = 0; i < kNameCount; ++i) {
        const std::string_view name = EventFields::kinds[i].second;
        const std::size_t u = name.find('_');
        words[i] = u == std::string_view::npos ? Word{} : Word{name.substr(0, u), name.substr(u)};
    }
    return words;
}();

static_assert(
    [] {
        for (const Word& w : kWords)
            if (w.head.empty() || w.tail.size() < 2) return false;
        return true;
    }(),
    "the search anchors on an underscore inside every event name, with bytes on both sides");

/// The bytes that follow the underscore in the names, each once: the search
/// tests many positions at once for an underscore followed by one of them
/// (pairs that are rare in responses and tool output) and looks for the
/// names themselves only where a pair turns up.
struct Followers {
    std::array<char, kNameCount> bytes{};
    std::size_t count = 0;
};

constexpr Followers kFollowers = [] {
    Followers followers;
    for (const Word& w : kWords) {
        bool known = false;
        for (std::size_t k = 0; k < followers.count; ++k) known = known || followers.bytes[k] == w.tail[1];
        if (!known) followers.bytes[followers.count++] = w.tail[1];
    }
    return followers;
}();

/// Whether an event name has its first underscore at `u`.
constexpr bool nameAt(std::string_view text, std::size_t u) {
    const std::string_view after = text.substr(u);
    for (const Word& w : kWords) {
        // The byte after the underscore tells most candidates apart at once.
        if (after.size() < w.tail.size() || after[1] != w.tail[1] || u < w.head.size()) continue;
        if (after.substr(0, w.tail.size()) == w.tail && text.substr(u - w.head.size(), w.head.size()) == w.head)
            return true;
    }
    return false;
}

/// The first underscore at or after `from` among the candidate bits of
/// `mask` (bit k standing for offset `from + k`) that begins a name's tail.
std::size_t firstName(std::string_view text, std::size_t from, std::uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
        const std::size_t u = from + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (nameAt(text, u)) return u;
    }
    return std::string_view::npos;
}

/// One byte at a time from `i` on (the short end the vector loops leave).
constexpr std::size_t findFrom(std::string_view text, std::size_t i) {
    for (; i < text.size(); ++i)
        if (text[i] == '_' && nameAt(text, i)) return i;
    return std::string_view::npos;
}

static_assert(
    [] {
        for (const auto& [kind, name] : EventFields::kinds)
            if (findFrom(name, 0) != name.find('_')) return false;
        return true;
    }(),
    "every event name passes the filter");

#if defined(__x86_64__)
/// Bit k set where offset `at + k` holds an underscore and a follower, for k below 32.
__attribute__((target("avx2"))) inline std::uint64_t pairsAVX2(const unsigned char* at) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    __m256i follows = _mm256_setzero_si256();
    for (std::size_t k = 0; k < kFollowers.count; ++k)
        follows = _mm256_or_si256(follows, _mm256_cmpeq_epi8(next, _mm256_set1_epi8(kFollowers.bytes[k])));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('_')), follows);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)));
}

__attribute__((target("avx2"))) std::size_t findAVX2(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // 64 positions per round; the byte after the last one must exist.
    for (; i + 65 <= n; i += 64) {
        const std::uint64_t mask = pairsAVX2(bytes + i) | pairsAVX2(bytes + i + 32) << 32;
        if (mask == 0) continue;
        if (const std::size_t u = firstName(text, i, mask); u != std::string_view::npos) return u;
    }
    return findFrom(text, i);
}
#endif

#if defined(__SSE2__)
std::size_t findSSE2(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const __m128i underscore = _mm_set1_epi8('_');
    std::size_t i = 0;
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
        __m128i follows = _mm_setzero_si128();
        for (std::size_t k = 0; k < kFollowers.count; ++k)
            follows = _mm_or_si128(follows, _mm_cmpeq_epi8(next, _mm_set1_epi8(kFollowers.bytes[k])));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, underscore), follows);
        const auto mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
        if (mask == 0) continue;
        if (const std::size_t u = firstName(text, i, mask); u != std::string_view::npos) return u;
    }
    return findFrom(text, i);
}
#endif

} // namespace

std::size_t find(std::string_view text) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return findAVX2(text);
#endif
#if defined(__SSE2__)
    return findSSE2(text);
#else
    return findFrom(text, 0);
#endif
}

} // namespace pellux::EventFilter
