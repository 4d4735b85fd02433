#include "desktop/frame_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vorrelin::desktop {
namespace {

// The slot is process-wide and can only be filled, so the states before and
// after installation are checked in one test, in order.
TEST(FrameSourceSlot, AnswersNoFrameSourceUntilInstalledThenForwardsToTheSource) {
    auto empty = grabFrame();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "no frame source");

    const Frame shared = std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    std::atomic<int> calls = 0;
    installFrameSource([&]() -> FrameResult {
        // Every other call reports "no frame now", as a source may.
        if (calls.fetch_add(1) % 2 == 1) {
            return std::unexpected(std::string("not yet"));
        }
        return shared;
    });

    auto first = grabFrame();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get(), shared.get()) << "the bytes are shared, not copied";
    auto second = grabFrame();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "not yet");

    // Several capture loops read the slot at once.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([] {
            for (int n = 0; n < 1000; ++n) {
                (void)grabFrame();
            }
        });
    }
    readers.clear();
    EXPECT_EQ(calls.load(), 4002);
}

}  // namespace
}  // namespace vorrelin::desktop
