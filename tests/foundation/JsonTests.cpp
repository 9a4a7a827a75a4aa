/*
 * Checks two JSON helpers through table-driven cases. num reads a number from a loosely typed
 * value and refuses booleans, containers, non-finite results, and text that is not wholly a
 * number. sortedJSON turns every object into an array of key-value pairs sorted by key, so two
 * objects that differ only in key order compare and dump the same.
 */
#include "foundation/Json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(Num, ReadsLooselyTypedValues) {
    struct Case {
        const char* desc;
        Json input;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"null", nullptr, std::nullopt},
        {"integer", 42, 42.0},
        {"negative integer", -7, -7.0},
        {"float", 0.25, 0.25},
        {"large unsigned", 18446744073709551615ull, 18446744073709551615.0},
        {"true is not a number", true, std::nullopt},
        {"false is not a number", false, std::nullopt},
        {"digits", "123", 123.0},
        {"decimal text", "1.5", 1.5},
        {"exponent text", "1e3", 1000.0},
        {"signed text", "-2.5", -2.5},
        {"leading blank", " 12", std::nullopt},
        {"trailing blank", "12 ", std::nullopt},
        {"trailing letters", "12abc", std::nullopt},
        {"empty text", "", std::nullopt},
        {"no number", "abc", std::nullopt},
        {"inf text", "inf", std::nullopt},
        {"infinity text", "-Infinity", std::nullopt},
        {"nan text", "nan", std::nullopt},
        {"overflowing literal", "1e999", std::nullopt},
        {"object", Json::object(), std::nullopt},
        {"array", Json::array({1}), std::nullopt},
    };
    // The description is printed on failure so a failing row can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(num(c.input), c.expected) << c.desc;
    EXPECT_EQ(num(nullptr), std::nullopt);
    const Json infinite = std::numeric_limits<double>::infinity();
    EXPECT_EQ(num(infinite), std::nullopt);
    // The four-byte string has a NUL after the digits, so reading only up to a terminator would
    // wrongly accept it as 12.
    EXPECT_EQ(num(Json(std::string("12\0x", 4))), std::nullopt) << "embedded NUL";
}

TEST(SortedJSON, CanonicalFormIgnoresKeyOrder) {
    const Json value = Json::parse(R"({"b":1,"a":[{"d":2,"c":3}],"e":"x"})");
    // Objects become arrays of [key, value] pairs in key order, also inside arrays: {"d":2,"c":3}
    // turns into [["c",3],["d",2]].
    const Json expected = Json::parse(R"([["a",[[["c",3],["d",2]]]],["b",1],["e","x"]])");
    EXPECT_EQ(sortedJSON(value), expected);
    EXPECT_EQ(sortedJSON(Json::parse("[3,1,2]")), Json::parse("[3,1,2]")) << "arrays keep their order";
    EXPECT_EQ(sortedJSON(Json("text")), Json("text"));
    // An empty object becomes an empty array, not an empty object.
    EXPECT_EQ(sortedJSON(Json::object()), Json::array());
    const Json reordered = Json::parse(R"({"e":"x","a":[{"c":3,"d":2}],"b":1})");
    EXPECT_EQ(sortedJSON(value).dump(), sortedJSON(reordered).dump());
}

} // namespace
} // namespace pellux
