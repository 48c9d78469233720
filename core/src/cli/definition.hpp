#pragma once
// The command line, declared once: the parser builds both the parsing and every
// help text from it, and the subcommand bodies read only the filled record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bc::cli {

struct Serve {
    std::optional<std::uint16_t> port;
    std::optional<std::string> host;
    bool no_browser = false;
};
struct Status {};
struct Stop {};
struct Restart {};
struct Ready {};
struct Models {};
struct Install { std::string model; };
struct Reinstall { std::string model; };
struct Remove { std::string model; };
struct Use { std::string model; };
struct AddModel {
    std::string repo;
    std::string role;
    std::string name;  // empty when --name was not given
};
struct Space {};
struct ModelsDir { std::optional<std::string> path; };
struct Clean { std::string what; };
struct Setup {};
struct Link { std::string action; };

struct KeyNew { std::string name; };
struct KeyList {};
struct KeyRemove { std::string name; };
using KeyCommand = std::variant<KeyNew, KeyList, KeyRemove>;
struct Key { KeyCommand command; };

using CliCommand = std::variant<Serve, Status, Stop, Restart, Ready, Models, Install, Reinstall, Remove, Use,
                                AddModel, Space, ModelsDir, Clean, Setup, Link, Key>;

struct Cli {
    std::optional<std::filesystem::path> home;
    std::optional<CliCommand> command;
};

// A filled record, or the exit code when the parser answered by itself:
// 0 after a help or version text, 2 after refusing the command line.
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_code = 0;
};

// args[0] is the program's path and is not parsed.
ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace bc::cli
