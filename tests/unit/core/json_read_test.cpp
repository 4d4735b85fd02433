/*
 * Checks parseJson and JsonObjectReader together: parseJson turns text into a value or fails, the
 * reader wraps that value, each read call fills a caller variable only when its key is present and
 * non-null, and ok() reports afterwards whether the root was an object and every read found the
 * type it asked for.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

namespace vorrelin::core {
namespace {

// "name" has an exact match, so "NAME" is ignored; "other" has none, so it falls back to "Other"
// regardless of case.
TEST(JsonRead, ExactKeyWinsOverCaseInsensitiveMatch) {
    auto value = parseJson(R"({"NAME":"upper","name":"exact","Other":"x"})");
    ASSERT_TRUE(value);
    JsonObjectReader reader(*value);
    std::string name, other;
    reader.readString("name", name);
    reader.readString("other", other);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(name, "exact");
    EXPECT_EQ(other, "x");
}

TEST(JsonRead, NullAndMissingLeaveZeroValues) {
    auto value = parseJson(R"({"s":null,"n":null})");
    ASSERT_TRUE(value);
    JsonObjectReader reader(*value);
    std::string s = "keep";
    std::int64_t n = 7;
    bool b = true;
    reader.readString("s", s);
    reader.readInt64("n", n);
    reader.readBool("missing", b);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(b);
}

// Every case runs all four reads; missing keys are harmless, so only the one key present decides
// ok(). Integers must be integer literals within int64: 1.0 and 1e2 fail although whole, and
// 9223372036854775808 is one past the maximum.
TEST(JsonRead, WrongTypesFailTheObject) {
    struct Case {
        const char* json;
        bool ok;
    };
    for (auto [json, ok] :
         {Case{R"({"i":1})", true}, Case{R"({"i":-9223372036854775808})", true},
          Case{R"({"i":1.0})", false}, Case{R"({"i":1e2})", false}, Case{R"({"i":"1"})", false},
          Case{R"({"i":9223372036854775808})", false}, Case{R"({"d":1})", true},
          Case{R"({"d":true})", false}, Case{R"({"b":0})", false}, Case{R"({"s":{}})", false}}) {
        auto value = parseJson(json);
        ASSERT_TRUE(value) << json;
        JsonObjectReader reader(*value);
        std::int64_t i = 0;
        double d = 0;
        bool b = false;
        std::string s;
        reader.readInt64("i", i);
        reader.readDouble("d", d);
        reader.readBool("b", b);
        reader.readString("s", s);
        EXPECT_EQ(reader.ok(), ok) << json;
    }
}

// A non-object root spoils the reader before any read, and parseJson refuses unclosed text,
// trailing text and nesting 100000 levels deep.
TEST(JsonRead, NonObjectsAndBadTextAreUnreadable) {
    EXPECT_FALSE(JsonObjectReader(*parseJson("[1]")).ok());
    EXPECT_FALSE(JsonObjectReader(*parseJson("null")).ok());
    EXPECT_FALSE(parseJson("{"));
    EXPECT_FALSE(parseJson("{} x"));
    EXPECT_FALSE(parseJson(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace vorrelin::core
