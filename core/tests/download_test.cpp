/*
 * Drives download_file against a local test server that serves one 300 000-byte file under an
 * allowed host; the query string makes it cut, stall, ignore ranges, answer from the wrong offset,
 * redirect or answer 416. Each test goes through the fixture's get, which clears and records the
 * byte counts reported to the progress callback. Tests then check the target, the .part staging
 * file beside it, and the Range headers the server logged. In these cases bytes collect in
 * staging, and a failed download leaves an older target untouched. staging_path and
 * hash_file_sha256 are checked on their own at the end.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "net/download.hpp"
#include "stand_in_server.hpp"
#include "temp_home.hpp"

namespace bc::net {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::StandInServer;
using testing::TempDir;
using testing::write_file;

// Bytes that differ at every offset, so a piece in the wrong place shows.
std::string content(std::size_t size) {
    // A shift-and-xor state is updated once per byte from a fixed seed, so every run produces the
    // same bytes. The low 8 bits of each state become the byte.
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Lowercase hex, two digits per digest byte, 64 characters in all: the form the expected digests
// in these tests take.
std::string sha256_of(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    for (unsigned char b : d) hex += fmt::format("{:02x}", b);
    return hex;
}

class Download : public ::testing::Test {
protected:
    testing::WithoutProxies direct;
    TempDir served;
    TempDir out;
    // Declared after served because it is built from served's path. Members initialise in
    // declaration order.
    StandInServer server{served.path()};
    const std::string file = content(300'000);
    const std::string digest = sha256_of(file);
    const fs::path target = out.path() / "model.safetensors";
    // The expected staging name is the whole target name plus .part, as StagingPath below checks.
    const fs::path staging = out.path() / "model.safetensors.part";
    std::vector<std::uint64_t> progress;

    void SetUp() override { write_file(served.path() / "model.bin", file); }

    // Every address uses the allowed host through server.url. The optional query selects the
    // server's behaviour for that request.
    std::string url(std::string_view query = "") const {
        return server.url("huggingface.co", fmt::format("/files/model.bin{}", query));
    }

    // progress is cleared on each call, so assertions see only this download's reports.
    // server.overrides() is passed through to download_file.
    Status get(const std::string& address, std::optional<std::string> expected, const fs::path& to) {
        progress.clear();
        return download_file(address, to, expected, [this](std::uint64_t n) { progress.push_back(n); },
                             server.overrides());
    }
    Status get(const std::string& address, std::optional<std::string> expected = std::nullopt) {
        return get(address, std::move(expected), target);
    }

    std::vector<Json> requests() const { return server.requests(); }
};

// Missing parent folders are created, a single request is made without a Range, and progress rises
// to exactly the file size.
TEST_F(Download, FreshFileIntoNewFolders) {
    const fs::path deep = out.path() / "a" / "b" / "model.safetensors";
    Status s = get(url(), digest, deep);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(deep), file);
    EXPECT_FALSE(fs::exists(staging_path(deep)));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), file.size());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]["range"].is_null());
}

// ?cut=100000 ends the first transfer after 100 000 bytes. The error keeps the address prefix and
// the resume hint, and staging holds those bytes. The second call sends bytes=100000-, so its
// first progress report is already past 100 000.
TEST_F(Download, CutTransferResumesWithARange) {
    const std::string address = url("?cut=100000");
    Status first = get(address, digest);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with(address + ": ")) << first.error();
    EXPECT_TRUE(first.error().ends_with(" (start again to resume)")) << first.error();
    EXPECT_EQ(fs::file_size(staging), 100'000u);
    EXPECT_FALSE(fs::exists(target));

    Status second = get(address, digest);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(target), file);
    EXPECT_GT(progress.front(), 100'000u);
    EXPECT_EQ(progress.back(), file.size());
    EXPECT_EQ(requests().back()["range"], "bytes=100000-");
}

// The server answers bytes=5000- with the whole file. The 5000 staged x bytes must be dropped
// rather than kept in front, so progress starts below the full size and the target equals the
// file.
TEST_F(Download, ServerIgnoringTheRangeStartsOver) {
    write_file(staging, std::string(5000, 'x'));
    Status s = get(url("?ranges=no"));  // no digest: only the bytes themselves tell
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(target), file);
    EXPECT_LT(progress.front(), file.size());
    EXPECT_EQ(requests().back()["range"], "bytes=5000-");
}

// The digest is taken as the bytes arrive: bytes kept from before count only
// when the answer continues them.
TEST_F(Download, DigestCoversOnlyTheBytesKept) {
    // First case: 5000 wrong bytes are staged and a full answer arrives, so the digest matches
    // only if the staged bytes are discarded.
    write_file(staging, std::string(5000, 'x'));
    Status over = get(url("?ranges=no"), digest);
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ(read_file(target), file);

    fs::remove(target);
    // Second case: a correct 120 000-byte prefix is resumed with bytes=120000-, so the digest
    // matches only if it includes the kept prefix.
    write_file(staging, file.substr(0, 120'000));
    Status resumed = get(url(), digest);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(read_file(target), file);
    EXPECT_EQ(requests().back()["range"], "bytes=120000-");
}

// A range that starts at the file size (bytes=300000-) gets 416. The download then repeats once
// without a Range, so exactly two requests are logged.
TEST_F(Download, StagingThatHoldsTheWholeFileGets416AndStartsAgain) {
    write_file(staging, file);
    Status s = get(url(), digest);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(target), file);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["range"], fmt::format("bytes={}-", file.size()));
    EXPECT_TRUE(seen[1]["range"].is_null());
}

// With a server that always answers 416, the download gives up after four requests with the status
// text, and the old target stays.
TEST_F(Download, Repeated416GivesUp) {
    write_file(target, "old");
    write_file(staging, "abc");
    const std::string address = url("?always416=1");
    Status s = get(address, digest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), address + ": 416 Range Not Satisfiable");
    EXPECT_EQ(requests().size(), 4u);
    EXPECT_EQ(read_file(target), "old");
}

// ?offset=0 answers the range request with bytes from the start of the file. Instead of appending
// them after the 1000 staged bytes, the download fetches again without a Range.
TEST_F(Download, PartAtTheWrongOffsetIsNotTrusted) {
    write_file(staging, file.substr(0, 1000));
    Status s = get(url("?offset=0"));  // no digest: appending that part would corrupt the file unnoticed
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(target), file);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["range"], "bytes=1000-");
    EXPECT_TRUE(seen[1]["range"].is_null());
}

// Upper-case hex matches. A digest of 63 characters, or an empty one, fails and leaves no target.
TEST_F(Download, DigestIsComparedIgnoringCase) {
    struct Case { std::string expected; bool ok; };
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {{upper, true}, {digest.substr(0, 63), false}, {"", false}};
    for (const Case& c : cases) {
        fs::remove(target);
        Status s = get(url(), c.expected);
        EXPECT_EQ(s.ok(), c.ok) << c.expected;
        EXPECT_EQ(fs::exists(target), c.ok) << c.expected;
    }
}

// 64 zeros cannot match. The message names the target and both digests, staging is removed so the
// next run starts fresh, and the old target remains.
TEST_F(Download, DigestMismatchDeletesTheStagingFile) {
    write_file(target, "old");
    const std::string wrong(64, '0');
    Status s = get(url(), wrong);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              fmt::format("{}: SHA-256 {} does not match {}; the file was deleted: run the install again to download "
                          "it anew",
                          target.string(), digest, wrong));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(read_file(target), "old");
}

// Both runs log 11 requests. 10 hops plus the file succeeds, while 11 hops is refused at the
// eleventh answer, with nothing staged or written.
TEST_F(Download, RedirectsUpToTenAreFollowed) {
    struct Case { int hops; bool ok; };
    for (const Case c : {Case{10, true}, Case{11, false}}) {
        fs::remove(target);
        const std::string address = server.url("huggingface.co", fmt::format("/hop/{}/files/model.bin", c.hops));
        const std::size_t before = requests().size();
        Status s = get(address, digest);
        ASSERT_EQ(s.ok(), c.ok) << c.hops << (s ? "" : s.error());
        if (!c.ok) {
            EXPECT_TRUE(s.error().starts_with(address + ": ")) << s.error();
            EXPECT_NE(s.error().find("too many redirects"), std::string::npos) << s.error();
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_EQ(requests().size() - before, 11u) << c.hops;
    }
}

// A redirect to another host, or to the allowed host over plain http, is refused before any
// request reaches the new location.
TEST_F(Download, RedirectOffTheListIsRefused) {
    const std::string targets[] = {
        server.url("example.org", "/files/model.bin"),
        fmt::format("http://huggingface.co:{}/files/model.bin", server.plain_port()),
    };
    for (const std::string& to : targets) {
        Status s = get(server.url("huggingface.co", "/to?url=" + to), digest);
        ASSERT_FALSE(s) << to;
        EXPECT_NE(s.error().find("redirect to a host brindlecast does not download from"), std::string::npos)
            << s.error();
    }
    EXPECT_EQ(requests().size(), 2u);  // the two redirects, nothing at their targets
    EXPECT_FALSE(fs::exists(staging));
}

// Refusals come before any request or folder creation. Text that does not parse as an address gets
// the parser's message without the address prefix.
TEST_F(Download, RefusedAddressTouchesNothing) {
    const fs::path deep = out.path() / "new" / "model.bin";
    struct Case { std::string url; std::string error; };
    const std::string http = fmt::format("http://huggingface.co:{}/files/model.bin", server.plain_port());
    const std::string off_list = server.url("example.org", "/files/model.bin");
    const Case cases[] = {
        {http, http + ": not a host brindlecast downloads from"},
        {off_list, off_list + ": not a host brindlecast downloads from"},
        {"huggingface.co/model.bin", ""},  // not an address at all: the parser's text alone
    };
    for (const Case& c : cases) {
        Status s = get(c.url, std::nullopt, deep);
        ASSERT_FALSE(s) << c.url;
        if (!c.error.empty()) { EXPECT_EQ(s.error(), c.error); }
        else EXPECT_FALSE(s.error().starts_with(c.url)) << s.error();
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(deep.parent_path()));
}

// A 404 is reported as the address plus the status line, and the staged bytes stay as they were.
TEST_F(Download, ErrorStatusLeavesTheStagingFileAlone) {
    write_file(staging, "abc");
    const std::string address = server.url("huggingface.co", "/status/404");
    Status s = get(address);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), address + ": 404 Not Found");
    EXPECT_EQ(read_file(staging), "abc");
    EXPECT_FALSE(fs::exists(target));
}

// A one-second stall_timeout aborts a transfer that stops sending. The partial staging file is
// kept, and the message asks for a resume.
TEST_F(Download, StalledTransferIsAborted) {
    TestOverrides quick = server.overrides();
    quick.stall_timeout = std::chrono::seconds(1);
    Status s = download_file(url("?stall=0"), target, digest, {}, quick);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().ends_with(" (start again to resume)")) << s.error();
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(target));
}

// A zero-byte file with the digest of empty input still creates the target, but never calls the
// progress callback.
TEST_F(Download, EmptyFileGivesAnEmptyTargetAndNoProgress) {
    write_file(served.path() / "empty", "");
    Status s = get(server.url("hf.co", "/files/empty"), sha256_of(""));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_TRUE(progress.empty());
}

// Only .part is appended, and existing extensions are kept.
TEST(StagingPath, KeepsTheWholeName) {
    EXPECT_EQ(staging_path("/m/README"), fs::path("/m/README.part"));
    EXPECT_EQ(staging_path("/m/model.tar.gz"), fs::path("/m/model.tar.gz.part"));
}

TEST(HashFile, DigestsAcrossReadSizes) {
    TempDir dir;
    struct Case { std::string bytes; std::string digest; };
    const std::string big = content((3 << 20) + 7);  // several 1 MiB reads and a short one
    // The first two digests are the published SHA-256 values for empty input and "abc". The others
    // are compared with the in-memory sha256_of.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1 << 20, 'a'), sha256_of(std::string(1 << 20, 'a'))},
        {big, sha256_of(big)},
    };
    for (const Case& c : cases) {
        write_file(dir.path() / "f", c.bytes);
        auto d = hash_file_sha256(dir.path() / "f");
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(*d, c.digest) << c.bytes.size();
    }
    // A missing file fails, and the message contains its path.
    auto missing = hash_file_sha256(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((dir.path() / "nope").string()), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace bc::net
