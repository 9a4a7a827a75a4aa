#include "StatusStream.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace pellux {
namespace {

using Wake = StatusStream::Wake;

const std::string placeholder = R"({"class":"ok","percentage":0,"text":"","tooltip":"Pellux is not running"})";

TEST(StatusStream, LineForTheFile) {
    struct Case {
        const char* desc;
        std::optional<std::string> content;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, placeholder},
        {"pretty, with its newline", "{\n  \"text\": \"5h 42%\",\n  \"percentage\": 42\n}\n",
         R"({"percentage":42,"text":"5h 42%"})"},
        {"compact", R"({"text":"$1.20"})" "\n", R"({"text":"$1.20"})"},
        {"a tooltip's newline stays escaped", R"({"tooltip":"a\nb"})", R"({"tooltip":"a\nb"})"},
        {"not JSON", "{\"text\":", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusStream::lineFor(c.content), c.line) << c.desc;
        if (c.line) {
            EXPECT_EQ(c.line->find('\n'), std::string::npos) << c.desc;
        }
    }
}

/// A scripted run: each step is what status.json holds when the stream reads
/// it, and how the wait after that read ends.
struct Step {
    std::optional<std::string> content;
    Wake wake;
};

std::vector<std::string> linesOf(const std::vector<Step>& script, std::size_t writable = 100) {
    std::deque<Step> steps(script.begin(), script.end());
    std::vector<std::string> lines;
    std::size_t reads = 0;
    std::size_t waits = 0;
    StatusStream::run({
        [&] {
            ++reads;
            return steps.front().content;
        },
        [&] {
            ++waits;
            const Wake wake = steps.front().wake;
            steps.pop_front();
            return wake;
        },
        [&](std::string_view line) {
            if (lines.size() == writable) return false;
            lines.emplace_back(line);
            return true;
        },
    });
    EXPECT_LE(waits, reads) << "a wait follows each read, never two in a row";
    return lines;
}

TEST(StatusStream, PrintsEachChangeOnce) {
    const std::string a = R"({"text":"5h 42%"})";
    const std::string b = R"({"text":"5h 43%"})";
    EXPECT_EQ(linesOf({{std::nullopt, Wake::changed},
                       {a, Wake::changed},
                       {a, Wake::changed},
                       {"{\"text\": \"5h 42%\"}\n", Wake::changed},
                       {"{\"te", Wake::changed},
                       {b, Wake::changed},
                       {std::nullopt, Wake::stopped}}),
              (std::vector<std::string>{placeholder + "\n", a + "\n", b + "\n", placeholder + "\n"}))
        << "the same headline written again, or a damaged file, prints nothing";
}

TEST(StatusStream, EndsWhenTheOutputGoesOrAStopComes) {
    const std::string a = R"({"text":"a"})";
    const std::string b = R"({"text":"b"})";
    EXPECT_EQ(linesOf({{a, Wake::closed}, {b, Wake::changed}}), std::vector<std::string>{a + "\n"});
    EXPECT_EQ(linesOf({{a, Wake::stopped}, {b, Wake::changed}}), std::vector<std::string>{a + "\n"});
    EXPECT_EQ(linesOf({{a, Wake::changed}, {b, Wake::changed}, {a, Wake::changed}}, 1),
              std::vector<std::string>{a + "\n"})
        << "a failed write ends it";
}

} // namespace
} // namespace pellux
