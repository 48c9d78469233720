/*
 * Entry point of the command line. run_cli parses the arguments and exports --home. For serve it
 * becomes the worker or the supervisor; for any other subcommand it dispatches through
 * run_command's visitor and maps the Status to an exit code with finish_command. The commands that
 * look for a server first check that the settings can be read, because the server's port comes
 * from them.
 */
#include "cli/run.hpp"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cli/definition.hpp"
#include "cli/disk_commands.hpp"
#include "cli/install_commands.hpp"
#include "cli/exit_code.hpp"
#include "cli/follow_task.hpp"
#include "cli/key_command.hpp"
#include "cli/link_command.hpp"
#include "cli/model_commands.hpp"
#include "cli/setup_command.hpp"
#include "net/server_client.hpp"
#include "cli/status_command.hpp"
#include "cli/supervisor.hpp"
#include "platform/platform.hpp"
#include "server/serve.hpp"
#include "home/home.hpp"
#include "home/settings.hpp"
#include "result.hpp"

namespace bc {

namespace {

// Merges the lambdas into one callable, so std::visit picks the one matching the command's type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

Status not_available() { return fail("not available in this build"); }

// The server is found at the settings' port: a damaged file would send the
// command to the wrong one and call the server "not running".
Status port_known(const std::filesystem::path& home) {
    if (Result<Json> settings = read_settings(home); !settings)
        return fail(fmt::format("the server's port cannot be read: {}", settings.error()));
    return {};
}

// Only these four get the settings check in run_cli before they run.
bool finds_the_server(const cli::CliCommand& command) {
    return std::holds_alternative<cli::Status>(command) || std::holds_alternative<cli::Setup>(command) ||
           std::holds_alternative<cli::Stop>(command) || std::holds_alternative<cli::Restart>(command);
}

Status run_command(const std::filesystem::path& home, const cli::CliCommand& command) {
    return std::visit(
        Overloaded{
            [&](const cli::Key& k) { return run_key_command(home, k.command); },
            [&](const cli::Use& u) { return run_use_command(home, u); },
            [&](const cli::AddModel& a) { return run_add_model_command(home, a); },
            [&](const cli::Status&) {
                // Its output says whether a server runs. It never fails, so this command always
                // exits 0.
                run_status_command(home);
                return Status{};
            },
            [&](const cli::Setup&) {
                // A running server does the set-up as a task that is followed from here; otherwise
                // the set-up runs in this process.
                if (server_health(home)) return follow_server_task(home, "/api/runtime/setup");
                return run_setup_in_process(home);
            },
            [&](const cli::Install& i) { return run_install_command(home, i.model, false); },
            [&](const cli::Reinstall& r) { return run_install_command(home, r.model, true); },
            [&](const cli::Ready&) { return run_ready_command(home); },
            [&](const cli::Models&) { return run_models_command(home); },
            [&](const cli::Remove& r) { return run_remove_command(home, r.model); },
            [&](const cli::Space&) { return run_space_command(home); },
            [&](const cli::Clean& c) { return run_clean_command(home, c.what); },
            [&](const cli::ModelsDir& m) { return run_models_dir_command(home, m.path); },
            [&](const cli::Stop&) { return post_server_command(home, "/api/server/stop"); },
            [&](const cli::Restart&) { return post_server_command(home, "/api/server/restart"); },
            [&](const cli::Link& l) { return run_link_command(home, l.action); },
            [&](const auto&) { return not_available(); },
        },
        command);
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
    cli::ParseOutcome parsed = cli::parse_cli(args);
    // A help text, a version text or a refused command line ends here with the parser's code, 0 or
    // 2.
    if (!parsed.cli) return parsed.exit_code;
    const cli::Cli& cli = *parsed.cli;
    // Everything after this, child processes included, resolves the same home.
    if (cli.home) setenv("BRINDLECAST_HOME", cli.home->c_str(), 1);
    const auto home = home_dir();
    // No subcommand means serve.
    const cli::CliCommand command = cli.command.value_or(cli::Serve{});
    if (const auto* s = std::get_if<cli::Serve>(&command)) {
        // Only the presence of the variable counts: the server role.
        if (platform::env("BRINDLECAST_WORKER")) return serve(home, ServeOptions{s->host, s->port, s->no_browser});
        // Without the variable, this process becomes the supervisor, which starts the same
        // executable again as a worker child.
        return supervise_server(home);
    }

    // If the settings cannot be read, the command exits with 1 before it runs.
    if (finds_the_server(command))
        if (Status known = port_known(home); !known) return static_cast<int>(finish_command(known));
    return static_cast<int>(finish_command(run_command(home, command)));
}

}  // namespace bc
