/*
 * Parses the host's command line into Options against a fixed table of option specs and builds the
 * usage text from that same table. Each spec ties a name to a pointer-to-member of Options, so
 * parseOptions stores every value the same way. A parse error becomes an OptionsExit with status 2
 * and the usage text appended, and -h or -help gives status 0 with the usage text alone.
 * validHostID and parseStun check and split option values after parsing.
 */
#include "core/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace vorrelin::core {
namespace {

struct OptionSpec {
    std::string_view name;
    std::string_view help;
    // The member this option's value is assigned through, as options.*field.
    std::string Options::*field;
};

// Alphabetical, as the usage text lists them.
constexpr std::array<OptionSpec, 5> kOptions{{
    {"id", "preferred 9-digit ID, kept across restarts (the server grants it if free)",
     &Options::id},
    {"idfile", "write {id,pass} JSON here once registered (used by the desktop app)",
     &Options::idfile},
    {"portaltoken",
     "Linux under Wayland: file that keeps the screen-sharing permission between sessions",
     &Options::portaltoken},
    {"server", "rendezvous WebSocket URL", &Options::server},
    {"stun", "comma-separated STUN/TURN URLs (needed across the internet)", &Options::stun},
}};

const OptionSpec* findOption(std::string_view name) {
    // Case-sensitive exact match on the name, so "-ID" is not defined.
    auto it = std::ranges::find(kOptions, name, &OptionSpec::name);
    return it == kOptions.end() ? nullptr : &*it;
}

OptionsExit failure(std::string_view program, const std::string& problem) {
    return {2, problem + "\n" + usageText(program)};
}

// Returns a view into text, so it is valid only while text is. All-blank input gives an empty
// view.
std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string usageText(std::string_view program) {
    std::string text = fmt::format("Usage: {} [options]\n", program);
    for (const auto& option : kOptions) {
        // The help goes on its own indented line. Only server shows a default.
        text += fmt::format("  -{} value\n        {}", option.name, option.help);
        if (option.name == "server") {
            text += fmt::format(" (default \"{}\")", kDefaultServerURL);
        }
        text += '\n';
    }
    return text;
}

std::expected<Options, OptionsExit> parseOptions(std::string_view program,
                                                 std::span<const std::string> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" or any non-dash argument stops parsing. The options read so far are returned,
        // and the remaining arguments are ignored.
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // the first argument that is not an option ends parsing
        }
        if (arg == "--") {
            break;
        }
        // "-id" and "--id" are the same option. "---id" leaves a name starting with '-' and is
        // rejected below.
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(failure(program, fmt::format("bad option syntax: {}", arg)));
        }
        std::optional<std::string_view> value;
        // The split is at the first '=', so "-stun=a=b" gives "a=b". "-id=" sets an explicitly
        // empty value without consuming the next argument.
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Help is checked before the table lookup, so "-help=x" still prints usage.
        if (name == "h" || name == "help") {
            return std::unexpected(OptionsExit{0, usageText(program)});
        }
        const OptionSpec* option = findOption(name);
        if (option == nullptr) {
            return std::unexpected(
                failure(program, fmt::format("option provided but not defined: -{}", name)));
        }
        // The next argument is taken whatever it looks like, so "-id -server" stores "-server" as
        // the id.
        if (!value) {
            if (i + 1 >= args.size()) {
                return std::unexpected(
                    failure(program, fmt::format("option needs an argument: -{}", name)));
            }
            value = args[++i];
        }
        // Each occurrence overwrites the earlier one.
        options.*(option->field) = std::string(*value);
    }
    return options;
}

bool validHostID(std::string_view id) {
    // The length check runs first. Any byte outside '0'..'9' fails, including non-ASCII digits.
    return id.size() == 9 && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> parseStun(std::string_view value) {
    std::vector<std::string> urls;
    // For example, "a, ,b," yields "a" and "b". The blank piece is dropped, and the trailing comma
    // leaves an empty remainder that ends the loop.
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view piece = trimSpace(value.substr(0, comma));
        if (!piece.empty()) {
            urls.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    // Empty input, or input of only commas and blanks, falls back to the single default URL.
    if (urls.empty()) {
        urls.emplace_back(kDefaultSTUNURL);
    }
    return urls;
}

}  // namespace vorrelin::core
