// The multipart JPEG reader and the bounded standard-error writer, on byte
// streams given in pieces of chosen sizes.

#include "wayland/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorrelin::wayland {
namespace {

// Serves text in pieces of at most `piece` bytes, then the end of the stream.
class TextSource final : public ByteSource {
  public:
    TextSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    // Copies the smallest of the room given, the piece size and what is left; at the end it
    // returns 0, which the reader takes as end of stream. With 10 bytes and pieces of 7, reads
    // give 7, 3, then 0.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override {
        std::size_t n = std::min({into.size(), piece_, text_.size() - at_});
        std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        return n;
    }

  private:
    std::string text_;
    std::size_t piece_;
    // Offset of the next byte to serve.
    std::size_t at_ = 0;
};

// Images in the order readMultipart handed them on, and the string it ended with.
struct Outcome {
    std::vector<std::string> images;
    std::string error;
};

// Defaults of 7-byte pieces and a 16-byte buffer make images and headers span several reads.
Outcome readAll(const std::string& stream, std::size_t piece = 7, std::size_t buffer = 16) {
    TextSource source(stream, piece);
    BufferedReader reader(source, buffer);
    Outcome outcome;
    outcome.error = readMultipart(reader, [&](std::vector<std::uint8_t> image) {
        outcome.images.emplace_back(image.begin(), image.end());
    });
    return outcome;
}

// One stream with the images and the final error it must give.
struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> images;
    std::string error;
};

// Each Case runs at three piece and buffer sizes in the test below.
class ReadMultipart : public ::testing::TestWithParam<Case> {};

TEST_P(ReadMultipart, HandsOnEachImageAndEndsWithTheStreamsError) {
    const Case& c = GetParam();
    // Small pieces and a small buffer cross every boundary; one big read
    // crosses none.
    for (auto [piece, buffer] :
         {std::pair<std::size_t, std::size_t>{1, 16}, {7, 16}, {4096, 1 << 20}}) {
        Outcome outcome = readAll(c.stream, piece, buffer);
        EXPECT_EQ(outcome.images, c.images) << "piece " << piece;
        EXPECT_EQ(outcome.error, c.error) << "piece " << piece;
    }
}

// One part header as the muxer writes it, for a 10-byte image.
const std::string kPart = "--kvxklatka\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n";

// Each case's name becomes the test name. Running out inside an image ends with "unexpected EOF",
// anywhere else with "EOF"; a rejected length quotes the raw text after the colon, blanks kept and
// a tab shown as \t, and 67108864 is the largest length accepted.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReadMultipart,
    ::testing::Values(
        Case{"TwoPartsAsTheMuxerWritesThem",
             kPart + "0123456789" + "\r\n" + kPart + "abcdefghij",
             {"0123456789", "abcdefghij"},
             "EOF"},
        Case{"ImageBytesAreNotExamined",
             std::string("Content-Length: 10\n\n") + std::string("\r\n\r\n--\n\0\xff:x", 10),
             {std::string("\r\n\r\n--\n\0\xff:x", 10)},
             "EOF"},
        Case{"NameInAnyCaseAndBlanksAroundTheValue",
             "  content-LENGTH  :\t 3 \r\n\r\nabc",
             {"abc"},
             "EOF"},
        Case{"LineEndsOfEveryKind",
             "x\r\r\r\nContent-Length: 2\r\r\n\r\r\nab"
             "Content-Length: 1\n\nc",
             {"ab", "c"},
             "EOF"},
        Case{"EmptyLinesBeforeTheLengthAreSkipped",
             "\r\n\n\r\nContent-Length: 1\r\n\r\nz",
             {"z"},
             "EOF"},
        Case{"OtherHeadersAndLinesWithoutColonAreSkipped",
             "--kvxklatka\nContent-Type: image/jpeg\nX-Length: 99\nContent-Length 5\n"
             "Content-Length: 1\n\nq",
             {"q"},
             "EOF"},
        Case{"TheLaterOfTwoLengthsCounts",
             "Content-Length: 9\nContent-Length: 2\n\nxy",
             {"xy"},
             "EOF"},
        Case{"SignedLengthsAreNumbers", "Content-Length: +2\n\nxy", {"xy"}, "EOF"},
        Case{"ZeroIsRejectedWithTheRawValueQuoted",
             "Content-Length: 0\r\n\r\n",
             {},
             "bad Content-Length \" 0\""},
        Case{"NegativeIsRejected", "Content-Length:-1\n\n", {}, "bad Content-Length \"-1\""},
        Case{"NotANumberIsRejected",
             "Content-Length: 12ab\t\n\n",
             {},
             "bad Content-Length \" 12ab\\t\""},
        Case{"EmptyValueIsRejected", "Content-Length:\n\n", {}, "bad Content-Length \"\""},
        Case{"TooLargeToParseIsRejected",
             "Content-Length: 99999999999999999999\n\n",
             {},
             "bad Content-Length \" 99999999999999999999\""},
        Case{"OneAbove64MiBIsRejected",
             "Content-Length: 67108865\n\n",
             {},
             "bad Content-Length \" 67108865\""},
        Case{"AnErrorEndsTheStreamAfterTheGoodParts",
             "Content-Length: 1\n\nA"
             "Content-Length: x\n\nB",
             {"A"},
             "bad Content-Length \" x\""},
        Case{"StreamEndingInsideAnImage", "Content-Length: 10\n\n0123", {}, "unexpected EOF"},
        Case{"StreamEndingInsideTheHeaders", "Content-Length: 10\n", {}, "EOF"},
        Case{"StreamEndingInsideALine", "Content-Len", {}, "EOF"},
        Case{"EmptyStream", "", {}, "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMultipartLimits, AcceptsAnImageOfExactly64MiB) {
    // 64 MiB is 67108864 bytes, the largest length accepted; 1 MiB pieces and buffer keep the copy
    // quick.
    const std::size_t size = 64 * 1024 * 1024;
    std::string stream = "Content-Length: 67108864\r\n\r\n" + std::string(size, '\x5a');
    TextSource source(std::move(stream), 1 << 20);
    BufferedReader reader(source, 1 << 20);
    std::vector<std::size_t> sizes;
    EXPECT_EQ(readMultipart(reader,
                            [&](std::vector<std::uint8_t> image) {
                                sizes.push_back(image.size());
                                // The last byte must still be the stream's fill byte.
                                EXPECT_EQ(image.back(), 0x5a);
                            }),
              "EOF");
    EXPECT_EQ(sizes, std::vector<std::size_t>{size});
}

TEST(ReadMultipartLimits, GivesUpOnAHeaderLineWithoutEnd) {
    Outcome outcome = readAll(std::string(kMaxHeaderLine + 10, 'x'), 4096, 1024);
    EXPECT_EQ(outcome.error, "header line too long");
}

// Write always returns the full length it was given while only the first bytes up to the limit are
// kept; n counts the room left, 4096 down to 0 here.
TEST(LimitedWriter, KeepsTheFirstBytesAndAlwaysReportsEverythingWritten) {
    std::string kept;
    limitedWriter writer{kept, 4096};
    const std::string first(5000, 'a');
    EXPECT_EQ(writer.Write(first), 5000u);
    EXPECT_EQ(kept, std::string(4096, 'a'));
    EXPECT_EQ(writer.n, 0);
    EXPECT_EQ(writer.Write(std::string_view("later")), 5u);
    EXPECT_EQ(kept.size(), 4096u);

    std::string pieces;
    // With room 5: "abc" keeps 3 and leaves 2, "defg" keeps only "de", and an empty write returns
    // 0.
    limitedWriter small{pieces, 5};
    EXPECT_EQ(small.Write(std::string_view("abc")), 3u);
    EXPECT_EQ(small.Write(std::string_view("defg")), 4u);
    EXPECT_EQ(small.Write(std::string_view("")), 0u);
    EXPECT_EQ(pieces, "abcde");
}

}  // namespace
}  // namespace vorrelin::wayland
