/*
 * Turns a failed set-up step's error text into a cause and a one-line sentence of advice.
 * setup_failure_cause first looks for the runner's stall header, then for known pip and network
 * phrases in table order. setup_failure_summary renders that cause together with the step name and
 * the advice to run setup again.
 */
#include "runtime/setup_failure.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "runtime/run_lines.hpp"

namespace bc {

namespace {

constexpr std::string_view kAgain = "run `brindlecast setup` again";

// pip's own words (urllib3 and the system's) for each cause; a proxy's come
// first, since its failures also carry the words of a failed connection.
constexpr std::array<std::pair<std::string_view, SetupCause>, 16> kSigns{{
    {"ProxyError", SetupCause::proxy},
    {"Cannot connect to proxy", SetupCause::proxy},
    {"Tunnel connection failed", SetupCause::proxy},
    {"No space left on device", SetupCause::disk_full},
    {"CERTIFICATE_VERIFY_FAILED", SetupCause::certificate},
    {"SSLError", SetupCause::certificate},
    {"NewConnectionError", SetupCause::no_connection},
    {"Failed to establish a new connection", SetupCause::no_connection},
    {"Connection refused", SetupCause::no_connection},
    {"Temporary failure in name resolution", SetupCause::no_connection},
    {"Name or service not known", SetupCause::no_connection},
    {"Network is unreachable", SetupCause::no_connection},
    {"No route to host", SetupCause::no_connection},
    {"ConnectTimeoutError", SetupCause::no_connection},
    {"Read timed out", SetupCause::no_connection},
    {"Connection reset by peer", SetupCause::no_connection},
}};

}  // namespace

SetupCause setup_failure_cause(std::string_view error_text) {
    // Only the first line is searched for the stall words: that line is the runner's own header,
    // while the lines after it are the tool's output.
    const std::string_view first_line = error_text.substr(0, error_text.find('\n'));
    if (first_line.find(kStalledText) != std::string_view::npos) return SetupCause::stalled;
    // The whole text is searched, and the first entry in table order wins: text holding both
    // "ProxyError" and "NewConnectionError" yields proxy.
    for (const auto& [sign, cause] : kSigns)
        if (error_text.find(sign) != std::string_view::npos) return cause;
    return SetupCause::unknown;
}

std::string setup_failure_summary(std::string_view step, SetupCause cause) {
    constexpr std::string_view connection =
        "Check the internet connection (behind a proxy, set https_proxy to the proxy's address), then";
    switch (cause) {
        // The limit is given in words by stall_limit_text, for example "5 minutes" by default.
        case SetupCause::stalled:
            return fmt::format(
                "setup failed while {}: nothing came in for {}, so it was stopped: the connection may hang or a "
                "proxy may hold it. {} {}.",
                step, stall_limit_text(), connection, kAgain);
        case SetupCause::proxy:
            return fmt::format("setup failed while {}: the proxy could not be reached or refused the connection. "
                               "Check https_proxy and http_proxy, then {}.",
                               step, kAgain);
        case SetupCause::no_connection:
            return fmt::format(
                "setup failed while {}: cannot reach the Python package servers: no internet connection or a proxy "
                "in the way? {} {}.",
                step, connection, kAgain);
        case SetupCause::certificate:
            return fmt::format(
                "setup failed while {}: a secure connection failed its certificate check, as when a proxy or "
                "firewall reads the traffic. {} {}.",
                step, connection, kAgain);
        case SetupCause::disk_full:
            return fmt::format("setup failed while {}: the disk is full. Free some space, then {}.", step, kAgain);
        // unknown falls through to the general sentence after the switch, which points the owner
        // to the tool's lines printed below it.
        case SetupCause::unknown:
            break;
    }
    return fmt::format("setup failed while {}; the tool's last lines are below. Mend what they name, then {}.", step,
                       kAgain);
}

}  // namespace bc
