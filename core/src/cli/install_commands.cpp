/*
 * Installs models either through a running server's task or in this process, depending on
 * server_health. run_ready_command also sets up the runtime if needed, then fetches every missing
 * model. Downloads in this process report through print_progress and cli_line_callback on the
 * standard error stream.
 */
#include "cli/install_commands.hpp"

#include <fmt/format.h>

#include "cli/follow_task.hpp"
#include "cli/progress.hpp"
#include "net/server_client.hpp"
#include "cli/setup_command.hpp"
#include "models/choice.hpp"
#include "runtime/setup.hpp"

namespace bc {

namespace {

Status install_in_process(const std::filesystem::path& home, std::string_view id, bool repair,
                          const ModelSources& sources) {
    // The result value is dropped; only success or the error message is kept.
    auto done = install_model(home, id, repair, print_progress, sources);
    if (!done) return fail(done.error());
    return {};
}

}  // namespace

Status run_install_command(const std::filesystem::path& home, std::string_view model, bool repair,
                           const ModelSources& sources) {
    // The model goes into the route as typed.
    if (server_health(home))
        return follow_server_task(home, fmt::format("/api/models/{}/{}", model, repair ? "reinstall" : "install"));
    return install_in_process(home, model, repair, sources);
}

Status run_ready_command(const std::filesystem::path& home, const ModelSources& sources) {
    // While a server answers, all of the ready work is left to its task and nothing runs here.
    if (server_health(home)) return follow_server_task(home, "/api/ready");
    // The runtime set-up comes first, and its failure stops the command before any download.
    if (!runtime_ready(home))
        if (Status set_up = run_setup_in_process(home); !set_up) return set_up;
    for (const Json& entry : missing_models(home)) {
        cli_line_callback(fmt::format("downloading {}", json_text(entry, "name")));
        // Models are fetched one at a time, in the order missing_models gives them. The first
        // failure ends the command.
        if (Status s = install_in_process(home, json_text(entry, "id"), false, sources); !s) return s;
    }
    cli_line_callback("everything is ready");
    return {};
}

}  // namespace bc
