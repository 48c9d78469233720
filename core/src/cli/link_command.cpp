/*
 * Turns the internet link on or off on a running server, or reports on it. It then prints the
 * link's address and its form with the key in it, or says that the link is off.
 */
#include "cli/link_command.hpp"

#include <iostream>

#include <fmt/format.h>

#include "net/server_client.hpp"

namespace bc {

Status run_link_command(const std::filesystem::path& home, std::string_view action) {
    if (!server_health(home)) return fail("the server is not running: `brindlecast serve` first");
    // Any action other than on or off, not just status, reads the whole state.
    Result<Json> answer = Json();
    if (action == "on") answer = server_request(home, "POST", "/api/link/start");
    else if (action == "off") answer = server_request(home, "POST", "/api/link/stop");
    else answer = server_request(home, "GET", "/api/state");
    if (!answer) return fail(answer.error());
    // For on and off, the answer itself holds url and share. For status they sit under the state's
    // link member, and a missing member gives null, which prints as off.
    const Json shown = action == "status" ? json_member_or_null(*answer, "link") : *answer;
    if (const std::string* url = json_string(shown, "url"))
        std::cout << fmt::format("internet link: {}\nopen it with the access key in it: {}\n", *url,
                                 json_text(shown, "share"));
    else
        std::cout << "internet link: off\n";
    return {};
}

}  // namespace bc
