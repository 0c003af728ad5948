// The --help layout of every tool: its usage lines, the options as CLI11 lists them,
// then what the tool adds (its commands, its exit codes).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>

namespace ecrtools {

// Usage errors exit 2 in every tool, whatever the parser's own codes are.
inline constexpr int UsageExitCode = 2;

class ToolHelp : public CLI::Formatter {
public:
    explicit ToolHelp(std::string usage) : usage_(std::move(usage)) { column_width(24); }
    std::string make_usage(const CLI::App*, std::string) const override { return usage_ + "\n"; }

private:
    std::string usage_;
};

// Gives `app` the common layout with these usage lines ("usage: tool ...\n       tool ...").
inline void UseToolHelp(CLI::App& app, std::string usage) {
    app.formatter(std::make_shared<ToolHelp>(std::move(usage)));
}

// The --help text of a tool whose options `define` sets up.
inline std::string HelpOf(const std::string& tool, const std::function<void(CLI::App&)>& define) {
    CLI::App app;
    define(app);
    return app.help(tool);
}

// "ecrctl 0.1.0": the project's version, the same for every tool.
inline std::string VersionLine(const std::string& tool) { return tool + " " + ECRLINK_VERSION + "\n"; }

// CLI11's message for a mistake, in the words the tools use for every other one.
inline std::string UsageMessage(const CLI::ParseError& e) {
    struct Rewrite {
        const char* pattern;
        const char* replacement;
    };
    static const Rewrite rewrites[] = {
        {R"(^(--\S+): \d+ required \S+ missing$)", "$1 needs a value"},
        {R"(^(--\S+): At Most 1 required but received \d+$)", "$1 is given more than once"},
        {R"(^(\S+) was given a disallowed flag override$)", "--$1 takes no value"},
    };
    const std::string message = e.what();
    for (const Rewrite& r : rewrites) {
        const std::regex pattern(r.pattern);
        if (std::regex_match(message, pattern)) return std::regex_replace(message, pattern, r.replacement);
    }
    return message;
}

}  // namespace ecrtools
