/*
 * Sends host log lines through a single spdlog logger whose only sink writes each formatted line
 * to stderr with writeAll. hostLogger builds that logger on first use as a function-local static,
 * so concurrent first calls construct it once. The pattern is local date and time, a space, then
 * the message, ended by "\n". logLine drops one trailing line feed so the pattern adds exactly
 * one. base_sink's mutex serialises sink_it_ calls.
 */
#include "core/log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace vorrelin::core {
namespace {

// spdlog's own console sinks go through stdio; this one hands every formatted
// line to write(2) whole, so lines from different threads never interleave and
// nothing waits in a buffer.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        // The buffer holds the whole line, pattern line feed included. A failed write silently
        // loses that line.
        formatter_->format(msg, line);
        (void)writeAll(STDERR_FILENO, std::string_view(line.data(), line.size()));
    }
    // Nothing is buffered between calls, so there is nothing to flush.
    void flush_() override {}
};

spdlog::logger& hostLogger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<StderrLineSink>();
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
        auto made = std::make_shared<spdlog::logger>("vorrelin", std::move(sink));
        // Trace is the lowest level, so the info calls below are never filtered out.
        made->set_level(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

}  // namespace

void logLine(std::string_view message) {
    // Only one line feed is removed. "a\n\n" becomes "a\n", and the pattern's feed then yields a
    // blank line.
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    // Passing the message as an argument keeps braces inside it from being read as format fields.
    hostLogger().info("{}", message);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Bytes of 0x80 and above fall through unchanged, so UTF-8 survives. Only C0 controls and DEL
    // are hex-escaped, for example 0x1b becomes \x1b.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vorrelin::core
