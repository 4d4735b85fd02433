/*
 * Checks the host's status output: the spacing of displayedID, the fixed banner text, and
 * writeIDFile, which stores the ID and password as compact JSON by writing "<path>.tmp" first and
 * then putting it in place. The IDFile fixture gives each test a fresh directory under /tmp and
 * removes it afterwards.
 */
#include "core/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorrelin::core {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class IDFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern then holds the created directory's name.
        char pattern[] = "/tmp/vorrelin-status-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Grouping applies only when the string is exactly nine bytes long; any other length is returned
// unchanged.
TEST(Status, DisplayedIDGroupsNineBytesOnly) {
    EXPECT_EQ(displayedID("123456789"), "123 456 789");
    EXPECT_EQ(displayedID("abcdefghi"), "abc def ghi");
    EXPECT_EQ(displayedID("12345678"), "12345678");
    EXPECT_EQ(displayedID("1234567890"), "1234567890");
    EXPECT_EQ(displayedID(""), "");
}

TEST(Status, BannerLines) {
    EXPECT_EQ(bannerText("123456789", "042917"),
              "========================================\n"
              "  Vorrelin - ten komputer jest gotowy\n"
              "  Twoje ID:  123 456 789\n"
              "  Haslo:     042917\n"
              "  Podaj je osobie, ktora ma sie polaczyc.\n"
              "========================================\n");
}

TEST_F(IDFile, IsCompactJsonWrittenThroughPrivateTemporaryTwin) {
    const fs::path path = dir / "id.json";
    ::umask(022);
    writeIDFile(path, "123456789", "000123");
    EXPECT_EQ(readFile(path), R"({"id":"123456789","pass":"000123"})");
    EXPECT_FALSE(fs::exists(dir / "id.json.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // The quote and the backslash must come out escaped in the JSON text.
    writeIDFile(path, "9\"\\", "1");
    EXPECT_EQ(readFile(path), R"({"id":"9\"\\","pass":"1"})");
}

// A leftover twin is reused: its 500 bytes are truncated away and its 0640 mode carries over to
// id.json, so 0600 applies only when the twin is newly created.
TEST_F(IDFile, ExistingTemporaryTwinIsTruncatedAndKeepsItsMode) {
    const fs::path path = dir / "id.json";
    {
        std::ofstream twin(dir / "id.json.tmp");
        twin << std::string(500, 'x');
    }
    fs::permissions(dir / "id.json.tmp", fs::perms(0640));
    writeIDFile(path, "1", "2");
    EXPECT_EQ(readFile(path), R"({"id":"1","pass":"2"})");
    EXPECT_EQ(static_cast<int>(fs::status(path).permissions()), 0640);
}

// An empty path is a no-op, and a missing parent directory makes the write fail without throwing
// or creating anything.
TEST_F(IDFile, EmptyPathWritesNothingAndUnwritableDirectoryIsSilent) {
    writeIDFile("", "1", "2");
    EXPECT_TRUE(fs::is_empty(dir));
    writeIDFile((dir / "missing" / "id.json").string(), "1", "2");
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace vorrelin::core
