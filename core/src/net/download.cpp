#include "net/download.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "net/clients.hpp"
#include "platform/platform.hpp"

namespace bc::net {

namespace {

// A server that keeps refusing the range (or a staging file that cannot be
// deleted) must not restart the download forever.
constexpr int kMaxRestarts = 3;

std::string file_error(const fs::path& path, int err) { return fmt::format("{}: {}", path.string(), std::strerror(err)); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Why an attempt was thrown away and the download begun again from nothing.
struct Restart {
    std::string why;  // the failure to report once the restarts run out
};

using Attempt = std::variant<Status, Restart>;

// The first byte of a partial answer ("bytes 100-199/300" gives 100).
std::optional<std::uint64_t> range_start(const std::string* content_range) {
    if (!content_range) return std::nullopt;
    std::string_view v = *content_range;
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
    return start;
}

// SHA-256 fed piece by piece, so that a download is checked as it arrives.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { restart(); }
    bool restart() { return ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
    bool ok() const { return ok_; }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        std::string out;
        out.reserve(2 * len);
        for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    bool ok_ = false;
};

// Feeds the first `limit` bytes of the file (all of it when unset) to `sha`.
Status hash_file_into(Sha256& sha, const fs::path& path, std::optional<std::uint64_t> limit = std::nullopt) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(file_error(path, errno));
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t left = limit.value_or(UINT64_MAX);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t n = std::fread(buffer.data(), 1, want, file.get());
        if (n > 0) sha.update(buffer.data(), n);
        left -= n;
        if (n < want) {
            if (std::ferror(file.get())) return fail(file_error(path, errno));
            break;
        }
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// `sha`, when given, ends holding the digest of the whole staging file: the
// part kept from before and every byte that arrives, without a second pass.
Attempt download_once(const std::string& url, const boost::urls::url& address, const fs::path& staging,
                      const ByteCallback& progress, const TestOverrides& test, Sha256* sha) {
    std::error_code ec;
    std::uint64_t have = fs::file_size(staging, ec);
    if (ec) have = 0;

    Request request;
    request.url = std::string(address.buffer());
    if (have > 0) request.headers.emplace_back("range", fmt::format("bytes={}-", have));

    // What the handler met, when it stopped the transfer itself.
    std::optional<Attempt> verdict;
    File file;
    std::uint64_t done = 0;

    StreamHandler handler{
        .on_head =
            [&](const ResponseHead& head) {
                if (head.status == 416) {
                    verdict = Restart{fmt::format("{}: {}", url, status_text(416))};
                    return false;
                }
                if (head.status < 200 || head.status > 299) {
                    verdict = Status(fail(fmt::format("{}: {}", url, status_text(head.status))));
                    return false;
                }
                if (head.status == 206) {
                    // Bytes from anywhere else would corrupt the staging file.
                    if (range_start(head.header("content-range")) != have) {
                        verdict = Restart{fmt::format("{}: the server sent a part that does not start at byte {}", url, have)};
                        return false;
                    }
                } else {
                    have = 0;  // the range was ignored: the whole file comes again
                }
                file.reset(std::fopen(staging.c_str(), have > 0 ? "ab" : "wb"));
                if (!file) {
                    verdict = Status(fail(file_error(staging, errno)));
                    return false;
                }
                done = have;
                if (sha) {
                    Status hashed = sha->restart() ? hash_file_into(*sha, staging, have) : fail("SHA-256 is not available");
                    if (!hashed) {
                        verdict = std::move(hashed);
                        return false;
                    }
                }
                return true;
            },
        .on_body =
            [&](std::string_view chunk) {
                if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                    verdict = Status(fail(file_error(staging, errno)));
                    return false;
                }
                if (sha) sha->update(chunk.data(), chunk.size());
                done += chunk.size();
                if (progress) progress(done);
                return true;
            },
    };

    StreamResult r = download_client(test).stream(request, handler);
    if (verdict) {
        file.reset();
        if (std::holds_alternative<Restart>(*verdict)) remove_quietly(staging);
        return std::move(*verdict);
    }
    if (!r.head) return Status(fail(fmt::format("{}: {}", url, r.error.value_or("no answer"))));
    if (r.error) return Status(fail(fmt::format("{}: {} (start again to resume)", url, *r.error)));

    if (std::fflush(file.get()) != 0) return Status(fail(file_error(staging, errno)));
    if (std::fclose(file.release()) != 0) return Status(fail(file_error(staging, errno)));
    return Status();
}

}  // namespace

fs::path staging_path(const fs::path& target) {
    fs::path staging = target;
    staging += ".part";
    return staging;
}

bool same_digest(std::string_view computed, std::string_view expected) {
    return computed.size() == expected.size() && ascii_lower(computed) == ascii_lower(expected);
}

Status download_file(const std::string& url, const fs::path& target,
                     const std::optional<std::string>& expected_sha256, const ByteCallback& progress,
                     const TestOverrides& test) {
    for (int restarts = 0;; ++restarts) {
        auto address = parse_address(url);
        if (!address) return fail(address.error());
        if (!is_allowed_download_url(*address)) return fail(fmt::format("{}: not a host brindlecast downloads from", url));
        const fs::path staging = staging_path(target);
        if (target.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
        }

        Sha256 sha;
        Attempt attempt = download_once(url, *address, staging, progress, test, expected_sha256 ? &sha : nullptr);
        if (auto* restart = std::get_if<Restart>(&attempt)) {
            if (restarts == kMaxRestarts) return fail(std::move(restart->why));
            continue;
        }
        if (Status& s = std::get<Status>(attempt); !s) return s;

        if (expected_sha256) {
            const std::string digest = sha.hex();
            if (!same_digest(digest, *expected_sha256)) {
                remove_quietly(staging);
                return fail(fmt::format("{}: SHA-256 {} does not match {}; the file was deleted", target.string(),
                                        digest, *expected_sha256));
            }
        }
        return platform::replace_file(staging, target);
    }
}

Result<std::string> hash_file_sha256(const fs::path& path) {
    Sha256 sha;
    if (!sha.ok()) return fail("SHA-256 is not available");
    if (Status hashed = hash_file_into(sha, path); !hashed) return fail(hashed.error());
    return sha.hex();
}

}  // namespace bc::net
