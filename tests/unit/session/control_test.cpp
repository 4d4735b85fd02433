#include "session/control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vorrelin::session {
namespace {

// Writes each call down as text, so a whole table row compares in one line.
class RecordingInput : public desktop::InputBackend {
  public:
    void MoveMouse(double x, double y) override {
        calls.push_back(fmt::format("MoveMouse({},{})", x, y));
    }
    void MouseButton(std::int64_t button, bool down) override {
        calls.push_back(fmt::format("MouseButton({},{})", button, down));
    }
    void Wheel(std::int64_t delta) override { calls.push_back(fmt::format("Wheel({})", delta)); }
    void Key(std::int64_t vk, bool down) override {
        calls.push_back(fmt::format("Key({},{})", vk, down));
    }
    void TypeText(std::string_view text) override {
        calls.push_back(fmt::format("TypeText({})", text));
    }

    std::vector<std::string> calls;
};

struct ControlCase {
    const char* name;
    std::string message;
    std::vector<std::string> expectedCalls;  // empty: the event is dropped
};

void PrintTo(const ControlCase& row, std::ostream* out) {
    *out << row.name;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

const std::string k512Ascii = repeat("a", 512);
// 256 × U+0105 written as JSON escapes: 1536 characters on the wire, 512
// UTF-8 bytes once unescaped, which is what the limit counts.
const std::string k512BytesEscaped = repeat("\\u0105", 256);

std::vector<ControlCase> controlCases() {
    return {
        // Pointer moves: missing coordinates are the top-left corner; values
        // outside 0..1 go through unchanged (clamping is the injector's job).
        {"MoveWithoutCoordinates", R"({"t":"m"})", {"MoveMouse(0,0)"}},
        {"MoveToBottomRight", R"({"t":"m","x":1,"y":1})", {"MoveMouse(1,1)"}},
        {"MoveBeyondTheEdge", R"({"t":"m","x":1.7,"y":0.25})", {"MoveMouse(1.7,0.25)"}},
        {"MoveWithStringX", R"({"t":"m","x":"1","y":1})", {}},

        // Buttons: no "d" is a release; unknown buttons go through as sent.
        {"ButtonPress", R"({"t":"b","b":1,"d":true})", {"MouseButton(1,true)"}},
        {"ButtonWithoutD", R"({"t":"b","b":1})", {"MouseButton(1,false)"}},
        {"ButtonSeven", R"({"t":"b","b":7,"d":true})", {"MouseButton(7,true)"}},
        {"ButtonNullsAreZero", R"({"t":"b","b":null,"d":null})", {"MouseButton(0,false)"}},
        {"ButtonAsFraction", R"({"t":"b","b":1.0,"d":true})", {}},
        {"ButtonWithExponent", R"({"t":"b","b":1e0,"d":true})", {}},
        {"ButtonAsString", R"({"t":"b","b":"1","d":true})", {}},
        {"ButtonBeyondInt64", R"({"t":"b","b":9223372036854775808})", {}},
        {"DAsNumber", R"({"t":"b","b":1,"d":1})", {}},

        // Keys.
        {"KeyPress", R"({"t":"k","vk":65,"d":true})", {"Key(65,true)"}},
        {"WrongTypeInAnUnusedField", R"({"t":"k","vk":65,"d":true,"x":"a"})", {}},

        // Wheel: the raw delta, even 0 (notches are the injector's business).
        {"WheelUp", R"({"t":"w","w":120})", {"Wheel(120)"}},
        {"WheelDown", R"({"t":"w","w":-240})", {"Wheel(-240)"}},
        {"WheelPartNotch", R"({"t":"w","w":30})", {"Wheel(30)"}},
        {"WheelZero", R"({"t":"w","w":0})", {"Wheel(0)"}},
        {"UnusedFieldsIgnored", R"({"t":"w","w":-120,"x":5,"s":"zz","d":true})", {"Wheel(-120)"}},

        // Text: 1 to 512 UTF-8 bytes, never cut.
        {"Text512Bytes",
         R"({"t":"u","s":")" + k512Ascii + R"("})",
         {"TypeText(" + k512Ascii + ")"}},
        {"Text512BytesAfterUnescaping",
         R"({"t":"u","s":")" + k512BytesEscaped + R"("})",
         {"TypeText(" + repeat("\u0105", 256) + ")"}},
        {"Text513Bytes", R"({"t":"u","s":")" + k512Ascii + R"(b"})", {}},
        {"TextEmpty", R"({"t":"u","s":""})", {}},
        {"TextMissing", R"({"t":"u"})", {}},

        // The kind: one byte, compared exactly.
        {"UpperCaseKind", R"({"t":"M"})", {}},
        {"TwoLetterKind", R"({"t":"mm"})", {}},
        {"EmptyKind", R"({"t":""})", {}},
        {"MissingKind", R"({"x":0.5})", {}},
        {"MultibyteKind", R"({"t":"é"})", {}},
        {"UnknownKind", R"({"t":"z","x":1})", {}},
        {"KindAsNumber", R"({"t":1})", {}},

        // Keys: exact first, otherwise any letter case; unknown keys ignored.
        {"UpperCaseKeys", R"({"T":"m","X":0.5,"Y":0.25})", {"MoveMouse(0.5,0.25)"}},
        {"ExactKeyWins", R"({"T":"m","t":"k","vk":13,"d":true})", {"Key(13,true)"}},
        {"UnknownKeysIgnored",
         R"({"t":"k","vk":13,"d":true,"extra":[1,{"a":null}]})",
         {"Key(13,true)"}},

        // Not an event at all.
        {"InvalidJson", R"({"t":"m")", {}},
        {"TrailingGarbage", R"({"t":"m"} x)", {}},
        {"Array", R"([{"t":"m"}])", {}},
        {"Null", "null", {}},
        {"BareString", R"("m")", {}},
        {"Empty", "", {}},
    };
}

class HandleControl : public testing::TestWithParam<ControlCase> {};

TEST_P(HandleControl, MakesTheOneMatchingCallOrNone) {
    RecordingInput input;
    handleControl(GetParam().message, input);
    EXPECT_EQ(input.calls, GetParam().expectedCalls) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(Events, HandleControl, testing::ValuesIn(controlCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorrelin::session
