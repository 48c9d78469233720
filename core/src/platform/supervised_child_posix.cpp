/*
 * Starts a child in its own process group and relays Ctrl-C and SIGTERM to it until it exits, all
 * on one io_context run on the calling thread. The signal set is armed before the launch. The
 * child's environment is ours, filtered by unset and then extended by set. The child's exit
 * cancels the signal wait, which lets ctx.run return.
 */
#include "platform/supervised_child.hpp"

#include <boost/asio.hpp>
#include "platform/platform.hpp"
#include "platform/process_v2.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

namespace bc::platform {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

namespace {

// The child leads a group of its own: a terminal's Ctrl-C reaches only us,
// and we pass exactly one stop on. It stops too when we end.
struct OwnGroup {
    // This is read in the parent, when OwnGroup{} is built for the launch.
    std::int64_t parent = process_id();
    template <class Launcher>
    boost::system::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&) {
        // The launcher calls this hook in the child between fork and exec.
        own_group_ending_with(parent);
        return {};
    }
};

}  // namespace

SupervisedRun run_supervised_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& unset,
                                   const std::vector<std::pair<std::string, std::string>>& set) {
    asio::io_context ctx;
    SupervisedRun pass;
    // Watch the signals before the child exists, so none slips past.
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    std::vector<bp::environment::key_value_pair> env;
    for (const auto& kv : bp::environment::current()) {
        const std::string key = kv.key().string();
        if (std::find(unset.begin(), unset.end(), key) == unset.end()) env.emplace_back(kv);
    }
    // Entries from set come after the filtered ones, so a key named in both unset and set ends up
    // with the value from set.
    for (const auto& [key, value] : set) env.emplace_back(key, value);
    boost::system::error_code ec;
    bp::process child =
        bp::default_process_launcher()(ctx.get_executor(), ec, program, args, bp::process_environment(env), OwnGroup{});
    if (ec) {
        pass.start_error = ec.message();
        return pass;
    }
    // Held in a std::function so that the handler can re-arm itself by name. Each signal re-arms
    // it, so repeated Ctrl-C presses keep reaching the child.
    std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code sec, int sig) {
        // An error here comes from the cancel after the child exits: nothing re-arms, and the
        // context runs out of work.
        if (sec) return;
        pass.stop_requested = true;
        boost::system::error_code ignored;
        if (sig == SIGINT) child.interrupt(ignored);
        else child.request_exit(ignored);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    child.async_wait([&](boost::system::error_code wec, int) {
        if (wec) pass.start_error = wec.message();
        else pass.end = child_end_from_native(child.native_exit_code());
        // Without this cancel, the armed signal wait would keep ctx.run from returning.
        signals.cancel();
    });
    ctx.run();
    return pass;
}

}  // namespace bc::platform
