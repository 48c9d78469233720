#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "net/clients.hpp"
#include "net/root_certificates.hpp"
#include "stand_in_server.hpp"
#include "stand_in_site.hpp"
#include "temp_home.hpp"

namespace bc::net {
namespace {

using testing::ScopedEnv;
using testing::StandInServer;
using testing::TempDir;

TEST(DownloadAllowList, Hosts) {
    struct Case { const char* url; bool allowed; };
    const Case cases[] = {
        {"https://files.brindlecast.app/models/x/latest.json", true},
        {"https://huggingface.co/api/models", true},
        {"https://HuggingFace.CO/x", true},
        {"HTTPS://huggingface.co/x", true},
        {"https://huggingface.co:8443/x?y=1#z", true},
        {"https://user:secret@huggingface.co/x", true},
        {"https://cdn-lfs.huggingface.co/x", true},
        {"https://a.b.hf.co/x", true},
        {"https://hf.co/x", true},
        {"https://github.com/cloudflare/x", true},
        {"https://githubusercontent.com/x", true},
        {"https://objects.githubusercontent.com/x", true},
        {"http://huggingface.co/x", false},
        {"ftp://huggingface.co/x", false},
        {"https://mirror.files.brindlecast.app/x", false},
        {"https://api.github.com/x", false},
        {"https://evilhuggingface.co/x", false},
        {"https://xhf.co/x", false},
        {"https://huggingface.co.example.org/x", false},
        {"https://huggingface.co./x", false},
        {"https://hugging%66ace.co/x", false},
        {"https://127.0.0.1/x", false},
        {"https://[::1]/x", false},
        {"https:/huggingface.co/x", false},
        {"file:///etc/passwd", false},
    };
    for (const Case& c : cases) {
        auto parsed = boost::urls::parse_uri(c.url);
        ASSERT_FALSE(parsed.has_error()) << c.url;
        EXPECT_EQ(is_allowed_download_url(*parsed), c.allowed) << c.url;
    }
}

TEST(DownloadRedirectPolicy, LimitComesBeforeHost) {
    struct Case { std::size_t chain; const char* next; bool follow; const char* reason; };
    const Case cases[] = {
        {1, "https://cdn-lfs.huggingface.co/x", true, ""},
        {10, "https://hf.co/x", true, ""},
        {11, "https://hf.co/x", false, "too many redirects"},
        {11, "https://example.org/x", false, "too many redirects"},
        {3, "https://example.org/x", false, "redirect to a host brindlecast does not download from"},
        {1, "http://huggingface.co/x", false, "redirect to a host brindlecast does not download from"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> chain(c.chain, "https://huggingface.co/start");
        RedirectDecision d = download_redirect_policy(*boost::urls::parse_uri(c.next), chain);
        EXPECT_EQ(d.follow, c.follow) << c.chain << " " << c.next;
        if (!c.follow) { EXPECT_EQ(d.reason, c.reason) << c.chain << " " << c.next; }
    }
}

TEST(CarriedRoots, ParseAsCertificates) {
    std::string_view pem = carried_root_certificates();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(infos, nullptr);
    EXPECT_GT(sk_X509_INFO_num(infos), 100);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
}

// Both clients against the stand-in, with no proxy from the machine's own
// environment in the way unless a test sets one.
class NetClients : public ::testing::Test {
protected:
    testing::WithoutProxies direct;
    TempDir root;
    StandInServer server{root.path()};

    std::string local(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", server.plain_port(), path);
    }
};

TEST_F(NetClients, LocalClientIgnoresProxySettings) {
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv all("all_proxy", "http://127.0.0.1:9");
    auto answer = local_http_client().send(json_request("POST", local("/echo"), Json{{"prompt", "a cat"}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    Json echo = *answer->json();
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], R"({"prompt":"a cat"})");
    EXPECT_EQ(echo["headers"]["content-type"], "application/json");
    EXPECT_FALSE(echo["headers"].contains("user-agent"));
}

TEST_F(NetClients, RequestTimeOutCoversTheBody) {
    Request r;
    r.url = local("/files/slow?stall=3");
    testing::write_file(root.path() / "slow", std::string(100, 'x'));
    r.timeout = std::chrono::milliseconds(700);
    auto answer = local_http_client().send(r);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
}

TEST_F(NetClients, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
    struct Case { const char* to; bool token_kept; };
    const Case cases[] = {{"http://127.0.0.1:{}/echo", true}, {"http://localhost:{}/echo", false}};
    for (const Case& c : cases) {
        std::string target = fmt::format(fmt::runtime(c.to), server.plain_port());
        Request r = json_request("POST", local("/to?url=" + target), Json::object());
        r.headers.emplace_back("x-bc-token", "secret");
        auto answer = local_http_client().send(r);
        ASSERT_TRUE(answer) << answer.error();
        Json echo = *answer->json();
        EXPECT_EQ(echo["headers"].contains("x-bc-token"), c.token_kept) << c.to;
        EXPECT_EQ(echo["method"], "GET") << c.to;  // a 302 after a POST fetches the new place
        EXPECT_EQ(answer->url, target);
    }
}

TEST_F(NetClients, DownloadClientTrustsOnlyTheCarriedRoots) {
    TestOverrides no_test_root = server.overrides();
    no_test_root.trusted_roots_pem.clear();
    Request r;
    r.url = server.url("huggingface.co", "/status/200");
    auto refused = download_client(no_test_root).send(r);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

    auto accepted = download_client(server.overrides()).send(r);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(server.requests().back()["agent"], "brindlecast/0.1.0");
}

TEST_F(NetClients, DownloadClientUsesTheSystemProxy) {
    ScopedEnv proxy("https_proxy", fmt::format("http://127.0.0.1:{}", server.plain_port()).c_str());
    Request r;
    r.url = server.url("huggingface.co", "/status/204");
    auto answer = download_client(server.overrides()).send(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 204);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "CONNECT");
    EXPECT_EQ(seen[0]["path"], fmt::format("huggingface.co:{}", server.tls_port()));
}

// Not reaching an outside server is the connection's trouble, told apart from
// a server that answers with an error; the local client keeps libcurl's words.
TEST_F(NetClients, AnOutsideServerNeverReachedIsToldAsTheConnection) {
    testing::StandInSite refusing_proxy([](const testing::SiteRequestSeen&) { return testing::SiteAnswer{403, ""}; });
    const std::string closed = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    struct Case {
        const char* what;
        std::string https_proxy;
        bool outside;
        std::string url;
        std::string starts;  // empty: an answer comes
    };
    const Case cases[] = {
        {"nothing listens", "", true, closed + "/x",
         "cannot reach 127.0.0.1: no internet connection or a proxy in the way? (Failed to connect to 127.0.0.1"},
        {"the proxy is not there", closed, true, server.url("huggingface.co", "/status/204"),
         "cannot reach huggingface.co: no internet connection or a proxy in the way? (Failed to connect"},
        {"the proxy refuses the tunnel", refusing_proxy.base(), true, server.url("huggingface.co", "/status/204"),
         "cannot reach huggingface.co: the proxy refused the connection or could not be reached; check https_proxy ("},
        {"the server answers an error", "", true, server.url("huggingface.co", "/status/503"), ""},
        {"this computer's own server", "", false, closed + "/x", "Failed to connect to 127.0.0.1"},
    };
    for (const Case& c : cases) {
        std::optional<ScopedEnv> proxy;
        if (!c.https_proxy.empty()) proxy.emplace("https_proxy", c.https_proxy.c_str());
        Request r;
        r.url = c.url;
        auto answer = c.outside ? download_client(server.overrides()).send(r) : local_http_client().send(r);
        if (c.starts.empty()) {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error();
            EXPECT_EQ(answer->status, 503) << c.what;
            continue;
        }
        ASSERT_FALSE(answer) << c.what;
        EXPECT_TRUE(answer.error().starts_with(c.starts)) << c.what << ": " << answer.error();
        EXPECT_EQ(is_unreachable(answer.error()), c.outside) << c.what;
    }
}

}  // namespace
}  // namespace bc::net
