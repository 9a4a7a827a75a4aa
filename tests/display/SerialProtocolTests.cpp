// The serial side of the board, line by line: which lines get which answer,
// and how the byte stream is cut into lines.

#include <gtest/gtest.h>

#include "SerialProtocol.hpp"

namespace pellux::display {
namespace {

// One line as it arrives over serial, and the reply answerLine must give; nullopt means the line
// gets no reply at all.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<Json> answer;
};

// Cases print as their names in test listings.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class AnswerLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(AnswerLineTest, Answers) {
    Board board;
    // Each case starts from a fresh Board, so no case sees another case's changes.
    EXPECT_EQ(answerLine(board, GetParam().line), GetParam().answer);
}

// Spaces and a trailing CR around a line are trimmed. A line that is not a JSON object with a
// string "t" gets no reply: empty text, boot text, broken JSON, an array, or a missing or numeric
// type. Neither do documents nested very deeply. A well-formed unknown type, or pair with no
// handler, is answered with a refusal that echoes its "t".
INSTANTIATE_TEST_SUITE_P(
    SerialProtocol, AnswerLineTest,
    ::testing::Values(
        LineCase{"hello", R"({"t":"hello"})", Board().hello()},
        LineCase{"hello_with_crlf_and_blanks", "  {\"t\":\"hello\"} \r", Board().hello()},
        LineCase{"snap", R"({"t":"snap","v":1,"acc":[]})", Json{{"t", "snap"}, {"ok", true}}},
        LineCase{"cfg", R"({"t":"cfg","theme":"paper"})", Json{{"t", "cfg"}, {"ok", true}}},
        LineCase{"cfg_refused", R"({"t":"cfg","bright":"max"})",
                 Json{{"t", "cfg"}, {"ok", false}, {"error", "bright must be a whole number"}}},
        LineCase{"unknown_type", R"({"t":"reboot","now":1})",
                 Json{{"t", "reboot"}, {"ok", false}, {"error", "unknown message"}}},
        LineCase{"pair_without_wifi", R"({"t":"pair","key":"JBSWY3DP"})",
                 Json{{"t", "pair"}, {"ok", false}, {"error", "this display has no Wi-Fi side to pair"}}},
        LineCase{"empty", "", std::nullopt},
        LineCase{"boot_text", "ets Jun  8 2016 00:22:57 rst:0x1", std::nullopt},
        LineCase{"broken_json", R"({"t":"hello")", std::nullopt},
        LineCase{"array", R"([{"t":"hello"}])", std::nullopt},
        LineCase{"no_type", R"({"v":1})", std::nullopt},
        LineCase{"type_not_a_string", R"({"t":1})", std::nullopt},
        LineCase{"nested_a_hundred_thousand_deep",
                 "{\"t\":\"snap\",\"acc\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                 std::nullopt},
        LineCase{"nested_twenty_thousand_deep",
                 "{\"t\":\"cfg\",\"colors\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With a PairHandler, pair passes the key text to the handler and puts the handler's fields after
// "t":"pair" in the reply.
TEST(SerialProtocol, PairGoesToTheWifiSide) {
    Board board;
    std::vector<std::string> keys;
    const PairHandler pair = [&](const std::string& key) {
        keys.push_back(key);
        return Json{{"ok", true}, {"ip", "192.0.2.7"}};
    };
    EXPECT_EQ(answerLine(board, R"({"t":"pair","key":"JBSWY3DP"})", pair),
              (Json{{"t", "pair"}, {"ok", true}, {"ip", "192.0.2.7"}}));
    // A numeric key, or a missing one, is refused before the handler runs; the last check confirms
    // the handler saw only one key.
    EXPECT_EQ(answerLine(board, R"({"t":"pair","key":7})", pair),
              (Json{{"t", "pair"}, {"ok", false}, {"error", "pair needs the key as base32 text"}}));
    EXPECT_EQ(answerLine(board, R"({"t":"pair"})", pair)->value("ok", true), false);
    EXPECT_EQ(keys, std::vector<std::string>{"JBSWY3DP"}) << "only a key in text reaches the Wi-Fi side";
}

TEST(SerialProtocol, SnapAndCfgChangeTheBoard) {
    Board board;
    // An accepted snap stores the document without its "t" field and marks the board's source as
    // usb.
    answerLine(board, R"({"t":"snap","v":1,"host":"desk","acc":[{"id":"claude:ada"}]})");
    ASSERT_TRUE(board.document().has_value());
    EXPECT_EQ(*board.document(), (Json{{"v", 1}, {"host", "desk"}, {"acc", {{{"id", "claude:ada"}}}}}));
    EXPECT_EQ(board.state()["source"], "usb");

    // cfg takes "pet":1 as true.
    answerLine(board, R"({"t":"cfg","theme":"contrast","pet":1})");
    EXPECT_EQ(board.hello()["theme"], "contrast");
    EXPECT_TRUE(board.settings().pet);

    // cfg is all or nothing: the invalid rot refuses the whole message, so the theme is not
    // changed to paper.
    answerLine(board, R"({"t":"cfg","theme":"paper","rot":"up"})");
    EXPECT_EQ(board.hello()["theme"], "contrast") << "a refused cfg changes nothing";
}

// feed returns the complete lines seen so far without their line feeds and keeps the rest for the
// next call; two line feeds in a row give an empty line.
TEST(LineSplitter, CutsTheStreamAtLineFeeds) {
    LineSplitter splitter;
    EXPECT_EQ(splitter.feed("{\"t\":"), std::vector<std::string>{});
    EXPECT_EQ(splitter.feed("\"hello\"}\n{\"t\""), (std::vector<std::string>{"{\"t\":\"hello\"}"}));
    EXPECT_EQ(splitter.feed(":1}\n\nlast\n"), (std::vector<std::string>{"{\"t\":1}", "", "last"}));
}

TEST(LineSplitter, DropsAnOverlongLineUpToItsEnd) {
    // A limit of 8 bytes per line, not counting the line feed.
    LineSplitter splitter(8);
    EXPECT_EQ(splitter.feed("12345678\n"), (std::vector<std::string>{"12345678"})) << "exactly the limit is kept";
    EXPECT_EQ(splitter.feed("1234"), std::vector<std::string>{});
    // "1234" plus "56789" is 9 bytes, past the limit, so everything up to the next line feed is
    // discarded, including "more and more" and "end".
    EXPECT_EQ(splitter.feed("56789"), std::vector<std::string>{});
    EXPECT_EQ(splitter.feed("more and more"), std::vector<std::string>{});
    EXPECT_EQ(splitter.feed("end\nnext\n"), (std::vector<std::string>{"next"}));
    // A line too long within a single feed is dropped as well. dropped() then counts 2, one per
    // discarded line, not per byte.
    EXPECT_EQ(splitter.feed("too long in one go\nok\n"), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(splitter.dropped(), 2u);
}

TEST(LineSplitter, ResetForgetsAPartialLine) {
    LineSplitter splitter;
    splitter.feed("{\"t\":\"sn");
    // reset throws away the partial line, so the next feed starts a new line.
    splitter.reset();
    EXPECT_EQ(splitter.feed("{\"t\":\"hello\"}\n"), (std::vector<std::string>{"{\"t\":\"hello\"}"}));

    LineSplitter small(4);
    small.feed("123456"); // now dropping up to the next line feed
    // reset also ends the dropping; otherwise "ab" would be discarded as the tail of the overlong
    // line.
    small.reset();
    EXPECT_EQ(small.feed("ab\n"), (std::vector<std::string>{"ab"})) << "a fresh session is not swallowed";
}

} // namespace
} // namespace pellux::display
