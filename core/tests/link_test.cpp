// The internet link over real HTTP, with a stand-in tunnel program first on
// PATH, a stand-in site and a stand-in file mirror, all on this computer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "stand_in_server.hpp"
#include "stand_in_site.hpp"
#include "test_server.hpp"
#include "tunnel/cloudflared.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeaderList;
using testing::http_request;
using testing::read_file;
using testing::ScopedEnv;
using testing::SiteAnswer;
using testing::SiteRequestSeen;
using testing::StandInSite;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// The address every installed script prints. The server reports it with a trailing "/" as the
// link's url, and TunnelAddress checks the same shape of address.
constexpr const char* kTunnel = "https://quiet-fox-42.trycloudflare.com";

// The tunnel's stand-in: records its process id and arguments, writes
// `stderr_text` to its error output, then stays (or ends when `stay` is false).
std::string tunnel_script(const fs::path& record, const std::string& stderr_text, bool stay = true) {
    // Each start appends one line "<pid> <arguments>" to `record`. `exec` makes sleep take over
    // the shell's process, so the recorded pid stays the pid of the running tunnel that
    // process_gone later checks. `stderr_text` lands inside printf's single-quoted format, which
    // is why callers write "\\n" in C++ to hand printf a \n escape.
    return fmt::format("#!/bin/sh\necho \"$$ $*\" >> '{}'\nprintf '{}' >&2\n{}\n", record.string(), stderr_text,
                       stay ? "exec sleep 300" : "exit 3");
}

// Creates the folder first, then sets the mode to owner read, write and execute only (replace
// drops any other bits), so the script can be found and run from PATH.
void write_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Signal 0 sends nothing and only tests for the process. A failure with ESRCH means no such
// process, while any other failure, such as EPERM, counts as still present.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Members are built in declaration order: the temp folders exist before `record` and PATH are set,
// the site runs before BRINDLECAST_SITE reads its base, and the server comes last so it starts
// with both variables in place. Destruction runs in reverse, so the server stops before the
// environment is restored and the folders go.
class Link : public ::testing::Test {
protected:
    Link() {
        // Tests read logs/brindlecast.log, so the folder must exist beforehand; log_test shows
        // log_line writes no file without it.
        fs::create_directories(home() / "logs");
        server.state().tunnel.mirror = "https://files.brindlecast.app:1";  // nothing there
    }
    // Every fixture POST carries the owner token from the server's state; tests that need other
    // headers call http_request themselves.
    testing::HttpReply post(const std::string& target) {
        return http_request(server.port(), "POST", target, {{"x-bc-token", server.state().token}});
    }
    const fs::path& home() { return server.state().home; }
    // Overwrites the script in `bin`, the first PATH folder, while `record` keeps collecting lines
    // across installs unless a test removes it.
    void install_tunnel(const std::string& stderr_text, bool stay = true) {
        write_program(bin.path() / "cloudflared", tunnel_script(record, stderr_text, stay));
    }
    // The process ids the stand-in recorded, one per start.
    std::vector<int> pids() {
        std::vector<int> out;
        // Empty before any start, since the script creates the file only when it runs.
        if (!fs::exists(record)) return out;
        std::istringstream lines(read_file(record));
        // std::stoi reads the leading digits and stops at the space, so "4242 tunnel
        // --no-autoupdate ..." gives 4242.
        for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
        return out;
    }
    std::string error_of_start() {
        auto reply = post("/api/link/start");
        // EXPECT rather than ASSERT, so a loop over failure cases keeps going; a missing "error"
        // member comes back as an empty string.
        EXPECT_EQ(reply.status, 502) << reply.body;
        return Json::parse(reply.body).value("error", "");
    }

    TempDir bin;
    TempDir scratch;
    fs::path record = scratch.path() / "runs.txt";
    // The script's own sh, sleep and printf still resolve from /usr/bin and /bin after `bin`.
    ScopedEnv path{"PATH", (bin.path().string() + ":/usr/bin:/bin").c_str()};
    std::vector<SiteRequestSeen> site_seen;
    // What the site returns for /api/links; tests assign it before a start, and the lambda reads
    // it on each request through `this`.
    SiteAnswer link_answer{404, "{}", {}};
    // Every other target, such as /api/links/remove, gets 200 with an empty object.
    StandInSite site{[this](const SiteRequestSeen& seen) {
        return seen.target == "/api/links" ? link_answer : SiteAnswer{200, "{}", {}};
    }};
    ScopedEnv site_env{"BRINDLECAST_SITE", site.base().c_str()};
    TestServer server{app_routes()};
};

TEST_F(Link, StartAnswerAndStop) {
    // The address sits on the second line between pipes, padded with spaces; the "\\n" pairs
    // become newlines only through printf.
    install_tunnel(fmt::format("INF Requesting new quick Tunnel\\nINF |  {}  |\\n", kTunnel));
    auto started = post("/api/link/start");
    ASSERT_EQ(started.status, 200) << started.body;
    const Json info = Json::parse(started.body);
    ASSERT_EQ(pids().size(), 1u);
    const int pid = pids()[0];
    EXPECT_FALSE(process_gone(pid));
    // The tunnel is started with exactly these arguments, pointed at this server's loopback port.
    EXPECT_EQ(read_file(record), fmt::format("{} tunnel --no-autoupdate --url http://127.0.0.1:{}\n", pid, server.port()));

    // Not signed in: the tunnel's own address; the key "link" was made for it.
    const auto keys = list_access_keys(home());
    // With no site token in settings, a start creates one access key named "link" and builds the
    // share from it.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["name"], "link");
    const std::string key = keys[0]["key"];
    // The url gets a trailing slash, and the share is that url plus "#k=" and the key.
    EXPECT_EQ(info, (Json{{"url", std::string(kTunnel) + "/"}, {"share", std::string(kTunnel) + "/#k=" + key}}));
    const Json state = Json::parse(
        http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body);
    EXPECT_EQ(state["link"], info);
    // A second start answers the running link and starts nothing.
    EXPECT_EQ(Json::parse(post("/api/link/start").body), info);
    EXPECT_EQ(pids().size(), 1u);

    // Stop answers an empty object and ends the script's process; stopping again with nothing
    // running gives the same answer.
    EXPECT_EQ(post("/api/link/stop").body, "{}");
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(post("/api/link/stop").body, "{}");
    const std::string log = read_file(home() / "logs" / "brindlecast.log");
    // The log line names both the reported url and the tunnel's address, which are the same when
    // not signed in.
    EXPECT_NE(log.find(fmt::format("internet link: {}/ (tunnel {})", kTunnel, kTunnel)), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << "the share is never logged";
    // Not signed in, so the site was never contacted.
    EXPECT_TRUE(site.seen().empty());

    // The next start reuses the key.
    EXPECT_EQ(Json::parse(post("/api/link/start").body)["share"], std::string(kTunnel) + "/#k=" + key);
    // Still one key after the restart, so no second "link" key was added.
    EXPECT_EQ(list_access_keys(home()).size(), 1u);
}

TEST_F(Link, NoAddress) {
    // Every case below must end with this one message, whatever went wrong with the output.
    const std::string no_address = "cloudflared did not give an address within a minute (is the internet reachable?)";
    struct Case { std::string stderr_text; bool stay; };
    const Case cases[] = {
        {"INF starting\\n", false},                                   // ends at once
        {"ERR \\377\\376 https://x.trycloudflare.com\\n", true},       // not UTF-8
        {"see https://example.com and https://x.trycloudflare.com\\n", true},  // another host first
        {"INF https://x.trycloudflare.com/path\\n", true},            // not ending with the suffix
        {"", true},                                                   // nothing: the deadline
    };
    // A one-second wait keeps the silent case short. The 10 s bound below also shows that the
    // cases whose script would sleep 300 s were not waited out.
    server.state().tunnel.address_wait = 1s;
    for (const Case& c : cases) {
        // Removing the record leaves pids() with only this case's start.
        fs::remove(record);
        install_tunnel(c.stderr_text, c.stay);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of_start(), no_address) << c.stderr_text;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.stderr_text;
        ASSERT_EQ(pids().size(), 1u) << c.stderr_text;
        // The failed start ended the process it had started, including scripts that were still
        // sleeping.
        EXPECT_TRUE(process_gone(pids()[0])) << c.stderr_text;
    }
    // After all the failures there is no link: the state shows an empty object.
    EXPECT_EQ(Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body)["link"],
              Json::object());
}

TEST_F(Link, TheStateAnswersAtOnceWhileATunnelStarts) {
    install_tunnel("");  // silent: the start waits for its deadline
    // Three seconds leaves room for several quick state requests while the start is still waiting.
    server.state().tunnel.address_wait = 3s;
    auto state = [this] {
        return http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}});
    };
    ASSERT_EQ(state().status, 200);  // the state's files read once before
    // The start runs on its own thread and blocks for the whole deadline, since the script prints
    // nothing.
    auto start = std::async(std::launch::async, [this] { return post("/api/link/start"); });
    // A recorded pid means the tunnel is running and the start is now waiting for an address.
    ASSERT_TRUE(testing::eventually([&] { return !pids().empty(); }, 5s));
    for (int i = 0; i < 3; ++i) {
        const auto began = std::chrono::steady_clock::now();
        auto reply = state();
        // State requests must not wait on the start in progress.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(Json::parse(reply.body)["link"], Json::object()) << "no link until the start has ended";
    }
    // wait_for(0s) reporting timeout proves the three requests above overlapped the pending start.
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the start was still waiting";
    // get() blocks until the deadline passes, and the silent tunnel ends as a 502.
    EXPECT_EQ(start.get().status, 502);
}

TEST_F(Link, FoundOnPathOnlyAsAnExecutableFile) {
    // Earlier PATH folders hold a folder and a file that cannot run under the name: both ignored.
    TempDir early, earlier;
    // A folder named cloudflared in the first PATH entry.
    fs::create_directories(earlier.path() / "cloudflared");
    write_file(early.path() / "cloudflared", "#!/bin/sh\nexit 1\n");
    // This ScopedEnv replaces the fixture's PATH for the test, putting the two decoys ahead of
    // `bin`.
    ScopedEnv path_env("PATH", fmt::format("{}:{}:{}:/usr/bin:/bin", earlier.path().string(), early.path().string(),
                                           bin.path().string()).c_str());
    install_tunnel(fmt::format("{}\\n", kTunnel));
    // One in the tools folder comes after PATH.
    write_program(home() / "tools" / "cloudflared", "#!/bin/sh\nexit 1\n");
    auto started = post("/api/link/start");
    EXPECT_EQ(started.status, 200) << started.body;
    // A 200 with one recorded start shows the script in `bin` ran; the tools copy would exit 1
    // without recording anything.
    EXPECT_EQ(pids().size(), 1u);
}

TEST_F(Link, SignedInRegistersAtTheSite) {
    install_tunnel(fmt::format("{}\\n", kTunnel));
    // A site token in settings.json makes the start register the tunnel at the site.
    write_file(home() / "settings.json", R"({"site": {"token": "tok", "email": "e"}})");
    link_answer = {200, R"({"id": "L7", "address": "https://brindlecast.app/l/fox"})", {}};
    Json info = Json::parse(post("/api/link/start").body);
    // The site's address is used exactly as given, without the trailing slash added to a tunnel
    // address.
    EXPECT_EQ(info["url"], "https://brindlecast.app/l/fox");
    EXPECT_TRUE(info["share"].get<std::string>().starts_with("https://brindlecast.app/l/fox#k=bc-"));
    post("/api/link/stop");
    auto seen = site.seen();
    // One registration on start and one removal on stop; the removal names the id the site gave.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/links");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
    // The registration sends the tunnel's address as printed, without a trailing slash.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"url", kTunnel}}));
    EXPECT_EQ(seen[1].target, "/api/links/remove");
    EXPECT_EQ(Json::parse(seen[1].body), (Json{{"id", "L7"}}));

    // Answers the link may not use: the tunnel's own address.
    struct Case { SiteAnswer answer; std::size_t removals; };
    // Each case falls back to the tunnel's address. `removals` counts the extra /api/links/remove
    // requests the stop makes; among these cases only the javascript: answer leads to one.
    const Case cases[] = {
        {{200, R"({"id": "L8"})", {}}, 0},
        {{200, R"j({"id": "L9", "address": "javascript:alert(1)"})j", {}}, 1},
        {{500, R"({"error": "busy"})", {}}, 0},
    };
    for (const Case& c : cases) {
        link_answer = c.answer;
        const std::size_t before = site.seen().size();
        EXPECT_EQ(Json::parse(post("/api/link/start").body)["url"], std::string(kTunnel) + "/") << c.answer.body;
        post("/api/link/stop");
        // Each round adds one /api/links request plus its removals, for example 1 + 1 = 2 for the
        // javascript: answer.
        EXPECT_EQ(site.seen().size() - before, 1 + c.removals) << c.answer.body;
    }
    // The 500 case logs the site's "error" text, here "busy".
    EXPECT_NE(read_file(home() / "logs" / "brindlecast.log")
                  .find("internet link: no brindlecast.app address (busy); using the tunnel's own"),
              std::string::npos);
}

TEST_F(Link, ServerStopEndsTheTunnel) {
    install_tunnel(fmt::format("{}\\n", kTunnel));
    ASSERT_EQ(post("/api/link/start").status, 200);
    const int pid = pids().at(0);
    // Stopping the server with the link still on must take the tunnel process with it.
    server.stop();
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(process_gone(pid));
}

// What a visitor through the tunnel gets: the tunnel adds its forwarding
// headers and the public host name, so even the owner token counts for nothing.
TEST_F(Link, VisitorsAreKeyHoldersAtMost) {
    // A key holder named "friend", to compare with the owner token over the tunnel.
    const std::string key = *create_access_key(home(), "friend");
    // The headers a tunneled request arrives with: the public host and the forwarding headers.
    const HeaderList through_tunnel = {{"Host", "quiet-fox-42.trycloudflare.com"},
                                       {"cf-connecting-ip", "198.51.100.4"},
                                       {"x-forwarded-for", "198.51.100.4"}};
    // Tunnel headers first, then the extra credential.
    auto with = [&](HeaderList extra) {
        HeaderList h = through_tunnel;
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    };
    const std::string token = server.state().token;
    // The page comes without the owner token, which a request from this computer gets.
    auto page = http_request(server.port(), "GET", "/", through_tunnel);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(token), std::string::npos);
    // Without the tunnel headers, the same page does carry the owner token.
    EXPECT_NE(http_request(server.port(), "GET", "/").body.find(token), std::string::npos);
    // Over the tunnel the owner token is rejected outright (401), while a key is accepted.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/state", with({{"x-bc-token", token}})).status, 401);
    auto as_key = http_request(server.port(), "GET", "/api/state", with({{"x-bc-key", key}}));
    EXPECT_EQ(as_key.status, 200);
    // A key holder's state says "who": "key" and omits the link.
    EXPECT_EQ(Json::parse(as_key.body)["who"], "key");
    EXPECT_FALSE(Json::parse(as_key.body).contains("link"));
    // Every owner-only action is forbidden (403) over the tunnel, with either credential.
    for (const char* route : {"/api/link/start", "/api/link/stop", "/api/server/stop", "/api/keys/friend/remove"}) {
        for (const HeaderList& h : {with({{"x-bc-token", token}}), with({{"x-bc-key", key}})}) {
            auto reply = http_request(server.port(), "POST", route, h);
            EXPECT_EQ(reply.status, 403) << route;
        }
    }
    EXPECT_EQ(http_request(server.port(), "GET", "/api/logs", with({{"x-bc-token", token}})).status, 403);
    // None of these requests started a tunnel: the script never wrote its record.
    EXPECT_FALSE(fs::exists(record));
}

// Lowercase hex of the SHA-256 digest, two characters per byte, so 64 characters, the form that
// latest.json and the .sha256 file hold.
std::string sha256_of(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    for (unsigned char b : d) hex += fmt::format("{:02x}", b);
    return hex;
}

TEST_F(Link, DownloadedFromTheMirror) {
    testing::WithoutProxies direct;
    TempDir served;
    testing::StandInServer mirror{served.path()};
    // The served file is the same script a PATH install would use, so the downloaded copy runs
    // like an installed one.
    const std::string program = tunnel_script(record, fmt::format("{}\\n", kTunnel));
    // The file name for this computer, used both as the key under "files" and as the file name
    // under the version folder.
    const std::string name = cloudflared_mirror_name();
    fs::create_directories(served.path() / "tools" / "cloudflared" / "2026.1.0");
    // latest.json names the version and, for this computer's file, the SHA-256 the download is
    // checked against.
    write_file(served.path() / "tools" / "cloudflared" / "latest.json",
               Json{{"version", "2026.1.0"}, {"files", {{name, {{"sha256", sha256_of(program)}}}}}}.dump());
    write_file(served.path() / "tools" / "cloudflared" / "2026.1.0" / name, program);
    // Points the server at the local mirror under the given host and path.
    server.state().tunnel.mirror = mirror.url("files.brindlecast.app", "/files");
    server.state().tunnel.test = mirror.overrides();

    auto started = post("/api/link/start");
    ASSERT_EQ(started.status, 200) << started.body;
    // Nothing was installed in `bin`, so the start downloads the program into the home's tools
    // folder.
    const fs::path kept = home() / "tools" / "cloudflared";
    EXPECT_EQ(read_file(kept), program);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The download is made executable for the owner.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The .sha256 file holds the hash, two spaces, the file name, a space and the version.
    EXPECT_EQ(read_file(home() / "tools" / "cloudflared.sha256"),
              fmt::format("{}  {} 2026.1.0\n", sha256_of(program), name));
    EXPECT_NE(read_file(home() / "logs" / "brindlecast.log").find("internet link: downloading cloudflared 2026.1.0"),
              std::string::npos);

    // Mirror failures, each before any tunnel runs.
    post("/api/link/stop");
    fs::remove(kept);
    struct Case { std::string latest; std::string error; };
    // An empty expected error matches any message, so "not json" only checks that the start failed
    // and nothing was kept. A hash of 64 zeros never matches, so the download is refused and not
    // left behind.
    const Case cases[] = {
        {"not json", ""},
        {R"({"files": {}})", "no cloudflared version on the download site"},
        {R"({"version": "1", "files": {"cloudflared-other": {"sha256": "00"}}})",
         "no cloudflared for this computer on the download site"},
        {Json{{"version", "2026.1.0"}, {"files", {{name, {{"sha256", std::string(64, '0')}}}}}}.dump(),
         "SHA-256"},
    };
    for (const Case& c : cases) {
        write_file(served.path() / "tools" / "cloudflared" / "latest.json", c.latest);
        const std::string error = error_of_start();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(kept));
    }
    fs::remove(served.path() / "tools" / "cloudflared" / "latest.json");
    // With latest.json gone the mirror answers 404, and the message carries that status.
    EXPECT_TRUE(error_of_start().starts_with("could not reach the download site for cloudflared: 404"));
}

// The `link` subcommand against the real executable serving in the background.
TEST(LinkCommand, OnStatusOff) {
    testing::ServerHome h;
    // No server answers yet, so `link status` fails with exit code 1.
    auto off = testing::run_brindlecast(h.dir, {"link", "status"});
    EXPECT_EQ(off.exit_code, 1);
    EXPECT_EQ(off.err, "error: the server is not running: `brindlecast serve` first\n");

    TempDir bin;
    const fs::path record = bin.path() / "runs.txt";
    write_program(bin.path() / "cloudflared", tunnel_script(record, fmt::format("{}\\n", kTunnel)));
    write_file(h.dir.path() / "settings.json", Json{{"port", h.port}}.dump());
    auto env = h.env();
    // The script in `bin` must be found first by the background server.
    env.push_back(fmt::format("PATH={}:/usr/bin:/bin", bin.path().string()));
    testing::BackgroundProgram server(h.serve_args(), env);
    // Allows up to 10 s for the server to answer; its error output explains a failure.
    ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 10s)) << server.err();

    auto on = testing::run_brindlecast(h.dir, {"link", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.err << server.err();
    const std::string key = list_access_keys(h.dir.path()).at(0)["key"];
    // `link on` and `link status` print the same two lines: the url, then the url with "#k=" and
    // the key the server created.
    const std::string shown = fmt::format("internet link: {0}/\nopen it with the access key in it: {0}/#k={1}\n", kTunnel, key);
    EXPECT_EQ(on.out, shown);
    EXPECT_EQ(testing::run_brindlecast(h.dir, {"link", "status"}).out, shown);
    EXPECT_NE(testing::run_brindlecast(h.dir, {"status"}).out.find(fmt::format("internet link: {}/\n", kTunnel)),
              std::string::npos);
    ASSERT_TRUE(fs::exists(record)) << on.out;
    // The record's first line starts with the pid; stoi stops at the space.
    const int pid = std::stoi(read_file(record));
    auto stopped = testing::run_brindlecast(h.dir, {"link", "off"});
    EXPECT_EQ(stopped.out, "internet link: off\n");
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(testing::run_brindlecast(h.dir, {"link", "status"}).out, "internet link: off\n");

    // The server's stop takes a running link with it.
    ASSERT_EQ(testing::run_brindlecast(h.dir, {"link", "on"}).exit_code, 0);
    const std::string runs = read_file(record);
    // The second start's line follows the first newline of the record.
    const int second = std::stoi(runs.substr(runs.find('\n') + 1));
    server.signal(SIGTERM);
    // SIGTERM makes the server exit 0 within 10 s, ending the second tunnel too.
    EXPECT_EQ(server.wait(10s), 0);
    EXPECT_TRUE(process_gone(second));
}

TEST(TunnelAddress, TakenFromTheFirstHttpsOfALine) {
    struct Case { const char* line; std::optional<std::string> address; };
    const Case cases[] = {
        {"INF |  https://a-b-1.trycloudflare.com  |", "https://a-b-1.trycloudflare.com"},
        {"https://a.trycloudflare.com", "https://a.trycloudflare.com"},
        {"x https://a.trycloudflare.com|y", "https://a.trycloudflare.com"},
        {"https://a.trycloudflare.com/", std::nullopt},
        {"https://example.com https://a.trycloudflare.com", std::nullopt},
        {"http://a.trycloudflare.com", std::nullopt},
        {"https://a.trycloudflare.com.evil.test", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tunnel_address_in(c.line), c.address) << c.line;
}

}  // namespace
}  // namespace bc
