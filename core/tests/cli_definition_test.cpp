/*
 * Tests parse_cli, which turns an argument list into a parsed command or an exit code: 2 for
 * refused input, 0 for help and version, both with no parsed command. The parse helper prepends
 * the program name and swallows stdout and stderr, and command<T> pulls one kind of command out of
 * the parsed result. The cases check refusals, the texts of help and errors, and the fields filled
 * for each subcommand, including where `--home` may stand.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/definition.hpp"

namespace bc::cli {
namespace {

// Arguments are taken by value so the program name can be put first; the captured help or error
// text is thrown away.
ParseOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "brindlecast");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ParseOutcome out = parse_cli(args);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return out;
}

template <class T>
const T& command(const ParseOutcome& o) {
    // Expects a parsed command of kind T: std::get throws if it is another kind, and an empty cli
    // or command is dereferenced.
    return std::get<T>(*o.cli->command);
}

TEST(CliDefinition, Refusals) {
    // Refused: ports outside 0 to 65535 or not a number, an unknown role, missing arguments, a
    // wrong-case "Unused", "inst" and "--no-brow" as prefixes, `--version` after a subcommand and
    // unknown subcommands.
    const std::vector<std::vector<std::string>> refused = {
        {"serve", "--port", "65536"}, {"serve", "--port", "-1"}, {"serve", "--port", "abc"},
        {"add-model", "a/b", "audio"}, {"add-model", "a/b"}, {"clean", "Unused"}, {"clean", "all"},
        {"clean"}, {"link"}, {"key"}, {"key", "new"}, {"install"}, {"inst", "x"}, {"serve", "--version"},
        {"status", "stop"}, {"frobnicate"}, {"serve", "--no-brow"}, {"key", "rotate"},
    };
    for (const auto& args : refused) {
        auto out = parse(args);
        EXPECT_FALSE(out.cli) << ::testing::PrintToString(args);
        // Every refusal ends with 2 and no parsed command.
        EXPECT_EQ(out.exit_code, 2) << ::testing::PrintToString(args);
    }
}

TEST(CliDefinition, HelpAndVersionEndWithZero) {
    // Help asked for in any form, top level or per subcommand, as well as both version flags.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-V"}, {"--version"}, {"serve", "--help"},
                                               {"help"}, {"key", "help"}, {"key", "--help"}}) {
        auto out = parse(args);
        EXPECT_FALSE(out.cli) << ::testing::PrintToString(args);
        EXPECT_EQ(out.exit_code, 0) << ::testing::PrintToString(args);
    }
    ::testing::internal::CaptureStdout();
    parse_cli({"brindlecast", "--version"});
    // The version goes to stdout as one line: name, version and build.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "brindlecast 0.1.0 (build 10)\n");
}

// What a newcomer reads: the whole command in usage lines, plain headings, a
// line for every argument, and a sentence for a port that is no number.
TEST(CliDefinition, HelpTextsAndRefusalsRead) {
    // on_stderr picks the stream to search; every text in shows must be found in it and none in
    // never.
    struct Case {
        std::vector<std::string> args;
        bool on_stderr;
        std::vector<std::string> shows;
        std::vector<std::string> never;
    };
    // never holds headings named after the parsed records, such as "Cli:" or "Serve:", which must
    // not reach the reader.
    const Case cases[] = {
        {{"--help"}, false, {"Usage: brindlecast [OPTIONS]", "Options:", "serve", "key"}, {"Cli:"}},
        {{"help"}, false, {"Usage: brindlecast [OPTIONS]", "Options:"}, {"Usage: brindlecast help", "Cli:"}},
        {{"help", "key"}, false,
         {"Usage: brindlecast key", "new", "Make a key for a person or device", "list", "remove"},
         {"Usage: key"}},
        {{"key", "help", "new"}, false, {"Usage: brindlecast key new", "Arguments:", "Who or what the key is for"}, {}},
        {{"key", "new", "--help"}, false, {"Usage: brindlecast key new"}, {"New:"}},
        {{"serve", "--help"}, false, {"Usage: brindlecast serve", "--port PORT", "The port to listen on"}, {"Serve:"}},
        {{"add-model", "--help"}, false,
         {"Usage: brindlecast add-model", "Arguments:", "owner/name", "video, image or director", "--name NAME",
          "The name shown for it"},
         {"AddModel:"}},
        {{"install", "--help"}, false, {"Arguments:", "`brindlecast models` lists them"}, {"Install:"}},
        {{"models-dir", "--help"}, false, {"The folder to move the models to"}, {"ModelsDir:"}},
        {{"clean", "--help"}, false, {"partial, cache, uploads, runtime, unused"}, {"Clean:"}},
        {{"link", "--help"}, false, {"on, off or status"}, {"Link:"}},
        {{"serve", "--port", "abc"}, true,
         {"--port: give the port as a whole number from 0 to 65535, like 7542 (0: any free port)"},
         {"Could not convert"}},
        {{"serve", "--port", "65536"}, true, {"give the port as a whole number from 0 to 65535"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "brindlecast");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        (void)parse_cli(args);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string& text = c.on_stderr ? err : out;
        for (const std::string& s : c.shows)
            EXPECT_NE(text.find(s), std::string::npos) << ::testing::PrintToString(c.args) << " lacks " << s << ":\n"
                                                       << text;
        for (const std::string& s : c.never)
            EXPECT_EQ(text.find(s), std::string::npos) << ::testing::PrintToString(c.args) << " has " << s << ":\n"
                                                       << text;
    }
}

// Each case parses successfully and then runs its own checks on the record.
TEST(CliDefinition, Records) {
    using Check = std::function<void(const ParseOutcome&)>;
    const std::vector<std::pair<std::vector<std::string>, Check>> cases = {
        {{"--home", "h"}, [](auto& o) { EXPECT_EQ(o.cli->home, "h"); EXPECT_FALSE(o.cli->command); }},
        {{"--home", "h", "serve"}, [](auto& o) { EXPECT_EQ(o.cli->home, "h"); }},
        {{"serve", "--home", "h"}, [](auto& o) { EXPECT_EQ(o.cli->home, "h"); }},
        {{"key", "new", "phone", "--home", "h"},
         [](auto& o) {
             EXPECT_EQ(o.cli->home, "h");
             EXPECT_EQ(std::get<KeyNew>(command<Key>(o).command).name, "phone");
         }},
        {{"serve"},
         [](auto& o) {
             auto& s = command<Serve>(o);
             // Options not given stay empty optionals.
             EXPECT_FALSE(s.port);
             EXPECT_FALSE(s.host);
             EXPECT_FALSE(s.no_browser);
         }},
        {{"serve", "--port", "65535", "--host", "0.0.0.0", "--no-browser"},
         [](auto& o) {
             auto& s = command<Serve>(o);
             EXPECT_EQ(s.port, 65535);
             EXPECT_EQ(s.host, "0.0.0.0");
             EXPECT_TRUE(s.no_browser);
         }},
        {{"serve", "--port", "0"}, [](auto& o) { EXPECT_EQ(command<Serve>(o).port, 0); }},
        {{"add-model", "me/thing", "video"}, [](auto& o) { EXPECT_EQ(command<AddModel>(o).name, ""); }},
        {{"add-model", "me/thing", "director", "--name", "Mine"},
         [](auto& o) {
             auto& a = command<AddModel>(o);
             EXPECT_EQ(a.repo, "me/thing");
             EXPECT_EQ(a.role, "director");
             EXPECT_EQ(a.name, "Mine");
         }},
        {{"models-dir"}, [](auto& o) { EXPECT_FALSE(command<ModelsDir>(o).path); }},
        {{"models-dir", "/mnt/x"}, [](auto& o) { EXPECT_EQ(command<ModelsDir>(o).path, "/mnt/x"); }},
        {{"clean", "unused"}, [](auto& o) { EXPECT_EQ(command<Clean>(o).what, "unused"); }},
        {{"link", "status"}, [](auto& o) { EXPECT_EQ(command<Link>(o).action, "status"); }},
        {{"key", "list"}, [](auto& o) { EXPECT_TRUE(std::holds_alternative<KeyList>(command<Key>(o).command)); }},
        {{"key", "remove", "phone"},
         [](auto& o) { EXPECT_EQ(std::get<KeyRemove>(command<Key>(o).command).name, "phone"); }},
        {{"install", "wan-small"}, [](auto& o) { EXPECT_EQ(command<Install>(o).model, "wan-small"); }},
        {{"setup"}, [](auto& o) { EXPECT_TRUE(std::holds_alternative<cli::Setup>(*o.cli->command)); }},
    };
    for (const auto& [args, check] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto out = parse(args);
        // ASSERT stops the case before a check could dereference an empty cli.
        ASSERT_TRUE(out.cli);
        check(out);
    }
}

}  // namespace
}  // namespace bc::cli
