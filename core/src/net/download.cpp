/*
 * Downloads a URL into a staging file beside the target, resuming from the staged bytes with a
 * range request, and hashes the data on a worker thread when a digest is expected. download_file
 * loops over download_once, which returns either a final Status or a Restart; a Restart deletes
 * the staging file so the next attempt begins at byte zero. The hash is reset and refed with the
 * staged prefix at the start of every attempt, so its digest covers the whole staging file. Only
 * after the digest matches is the staging file handed to platform::replace_file.
 */
#include "net/download.hpp"


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "net/clients.hpp"
#include "sha256.hpp"
#include "platform/platform.hpp"

namespace bc::net {

namespace {

// A server that keeps refusing the range (or a staging file that cannot be
// deleted) must not restart the download forever.
constexpr int kMaxRestarts = 3;

std::string file_error(const fs::path& path, int err) { return fmt::format("{}: {}", path.string(), std::strerror(err)); }

// Lets a File close itself on early returns, where the fclose result is lost; download_once closes
// explicitly before it reports success.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Why an attempt was thrown away and the download begun again from nothing.
struct Restart {
    std::string why;  // the failure to report once the restarts run out
};

using Attempt = std::variant<Status, Restart>;

// A download's SHA-256 on a thread of its own, fed in 4 MiB blocks, so the
// hashing overlaps the transfer instead of adding to it.
class StreamHash {
public:
    StreamHash() {
        block_.reserve(kBlock);
        start();
    }
    // Discards queued blocks, then joins, so destruction waits only for the block the worker is
    // already hashing.
    ~StreamHash() { stop(false); }
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;

    // Forgets everything fed so far.
    void reset() {
        // The old worker must be joined before sha_ is reset, since it may still be updating it.
        stop(false);
        sha_.reset();
        start();
    }
    // A chunk that crosses the 4 MiB mark makes the block larger than kBlock; the block is handed
    // on whole, not split.
    void update(std::string_view bytes) {
        block_.append(bytes);
        if (block_.size() >= kBlock) push();
    }
    // Queues the final partial block and waits for every queued block to be hashed before the
    // digest is read; no worker runs afterwards until reset.
    std::optional<std::string> hex() {
        push();
        stop(true);
        return sha_.hex();
    }

private:
    // 4 << 20 bytes is 4 MiB. Memory therefore stays near four waiting blocks, plus one being
    // hashed and one being filled.
    static constexpr std::size_t kBlock = 4 << 20;
    static constexpr std::size_t kQueued = 4;  // at most this many blocks wait in memory

    // done_ is cleared first, or a restarted worker would quit at once.
    void start() {
        done_ = false;
        worker_ = std::thread([this] { run(); });
    }
    // drain decides whether queued blocks are still hashed before the worker quits. The worker is
    // joined either way, so the final clears run with no other thread using the data.
    void stop(bool drain) {
        {
            std::lock_guard lock(mutex_);
            if (!drain) queue_.clear();
            done_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
        queue_.clear();
        block_.clear();
    }
    // Waits while four blocks are queued, which slows the transfer when hashing falls behind. The
    // moved-from block_ is replaced by a fresh buffer before reuse.
    void push() {
        if (block_.empty()) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(block_));
        block_ = std::string();
        block_.reserve(kBlock);
        lock.unlock();
        changed_.notify_all();
    }
    // Hashes outside the lock so the producer can queue more meanwhile. The worker quits only when
    // done_ is set and the queue is empty, which is how stop(true) drains.
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::string block = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // Wakes push, which may be waiting for a free slot.
            changed_.notify_all();
            sha_.update(block);
        }
    }

    Sha256 sha_;
    std::string block_;
    std::deque<std::string> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread worker_;
};

// Feeds the first `count` bytes of a file to the hash (a resumed staging file).
Status hash_prefix(const fs::path& path, std::uint64_t count, StreamHash& hash) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(file_error(path, errno));
    std::vector<char> buffer(1 << 20);
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        const std::size_t n = std::fread(buffer.data(), 1, want, file.get());
        // A zero read before count is reached is either a read error or a file that shrank; the
        // latter is reported as EIO.
        if (n == 0) return fail(file_error(path, std::ferror(file.get()) ? errno : EIO));
        hash.update(std::string_view(buffer.data(), n));
        count -= n;
    }
    return {};
}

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

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// `hash` (when a digest is wanted) ends holding every byte of the staging file.
Attempt download_once(const std::string& url, const boost::urls::url& address, const fs::path& staging,
                      const ByteCallback& progress, const TestOverrides& test, StreamHash* hash) {
    std::error_code ec;
    // A missing staging file reads as size zero, so the attempt starts from nothing.
    std::uint64_t have = fs::file_size(staging, ec);
    if (ec) have = 0;
    if (hash) {
        // Reset even when have is zero, so bytes fed during an earlier attempt never reach this
        // digest.
        hash->reset();
        // A part that cannot be read is started again rather than trusted.
        if (have > 0 && !hash_prefix(staging, have, *hash)) {
            remove_quietly(staging);
            have = 0;
            hash->reset();
        }
    }

    Request request;
    request.url = std::string(address.buffer());
    // With 1000 bytes staged, this asks for "bytes=1000-".
    if (have > 0) request.headers.emplace_back("range", fmt::format("bytes={}-", have));

    // What the handler met, when it stopped the transfer itself.
    std::optional<Attempt> verdict;
    File file;
    std::uint64_t done = 0;

    StreamHandler handler{
        .on_head =
            [&](const ResponseHead& head) {
                // The server cannot serve the range, for instance when the staged file is already
                // as long as the resource. The staging file is discarded and the download begins
                // again.
                if (head.status == 416) {
                    verdict = Restart{fmt::format("{}: {}", url, status_text(416))};
                    return false;
                }
                // Any other status outside 2xx is a final failure, not a restart.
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
                    if (hash) hash->reset();
                }
                // Appends when resuming and truncates otherwise, so a 200 answer overwrites
                // whatever was staged.
                file.reset(std::fopen(staging.c_str(), have > 0 ? "ab" : "wb"));
                if (!file) {
                    verdict = Status(fail(file_error(staging, errno)));
                    return false;
                }
                std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
                // Progress starts from the staged size, so it reports the staging file's length
                // rather than this attempt's bytes.
                done = have;
                return true;
            },
        .on_body =
            [&](std::string_view chunk) {
                if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                    verdict = Status(fail(file_error(staging, errno)));
                    return false;
                }
                if (hash) hash->update(chunk);
                done += chunk.size();
                if (progress) progress(done);
                return true;
            },
    };

    StreamResult r = download_client(test).stream(request, handler);
    // A verdict means the handler stopped libcurl itself; the stream's own error is only the
    // effect, so the verdict is returned instead.
    if (verdict) {
        file.reset();
        // The file is closed before deletion. Only a Restart deletes it; a failure keeps the
        // staged bytes for a later resume.
        if (std::holds_alternative<Restart>(*verdict)) remove_quietly(staging);
        return std::move(*verdict);
    }
    if (!r.head) {
        // The connection's own sentence names the host already.
        if (r.error && is_unreachable(*r.error)) return Status(fail(*r.error));
        return Status(fail(fmt::format("{}: {}", url, r.error.value_or("no answer"))));
    }
    // The answer began but the transfer broke off. The bytes already written stay staged, and a
    // later call resumes from them.
    if (r.error) return Status(fail(fmt::format("{}: {} (start again to resume)", url, *r.error)));

    // Flush and close are checked separately so that a write error that only shows at close still
    // fails the attempt.
    if (std::fflush(file.get()) != 0) return Status(fail(file_error(staging, errno)));
    if (std::fclose(file.release()) != 0) return Status(fail(file_error(staging, errno)));
    return Status();
}

}  // namespace

fs::path staging_path(const fs::path& target) {
    fs::path staging = target;
    // Appends to the whole name rather than replacing an extension: "a.tar.gz" becomes
    // "a.tar.gz.part".
    staging += ".part";
    return staging;
}

bool same_digest(std::string_view computed, std::string_view expected) {
    // The size check rejects a truncated or padded digest before any lowercasing.
    return computed.size() == expected.size() && ascii_lower(computed) == ascii_lower(expected);
}

Status download_file(const std::string& url, const fs::path& target,
                     const std::optional<std::string>& expected_sha256, const ByteCallback& progress,
                     const TestOverrides& test) {
    std::optional<StreamHash> hash;
    // No hashing thread exists unless a digest is expected; download_once then gets a null hash.
    if (expected_sha256) hash.emplace();
    // Only Restart outcomes advance restarts. With kMaxRestarts at 3, at most four attempts run,
    // and the fourth Restart's reason is returned.
    for (int restarts = 0;; ++restarts) {
        auto address = parse_address(url);
        if (!address) return fail(address.error());
        // Only the first address is checked here; later hops are checked by the download client's
        // redirect rule.
        if (!is_allowed_download_url(*address)) return fail(fmt::format("{}: not a host brindlecast downloads from", url));
        const fs::path staging = staging_path(target);
        // The staging file lives in the target's folder, so that folder must exist before the
        // first write.
        if (target.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
        }

        Attempt attempt = download_once(url, *address, staging, progress, test, hash ? &*hash : nullptr);
        if (auto* restart = std::get_if<Restart>(&attempt)) {
            if (restarts == kMaxRestarts) return fail(std::move(restart->why));
            continue;
        }
        // A failed Status ends the call; whatever is still staged lets a repeated call resume.
        if (Status& s = std::get<Status>(attempt); !s) return s;

        if (expected_sha256) {
            // hex drains the worker, so the digest covers every byte of the staging file, resumed
            // prefix included.
            std::optional<std::string> digest = hash->hex();
            if (!digest) return fail("SHA-256 is not available");
            if (!same_digest(*digest, *expected_sha256)) {
                // A mismatch deletes the staged bytes, so a later call downloads from zero instead
                // of resuming bad data.
                remove_quietly(staging);
                return fail(fmt::format("{}: SHA-256 {} does not match {}; the file was deleted: run the install again "
                                        "to download it anew",
                                        target.string(), *digest, *expected_sha256));
            }
        }
        // The target is touched only here, after the transfer and any digest check succeeded.
        return platform::replace_file(staging, target);
    }
}

Result<std::string> hash_file_sha256(const fs::path& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(file_error(path, errno));
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        hash.update(std::string_view(buffer.data(), n));
        // A short read ends the loop, and ferror separates a read failure from end of file. An
        // empty file hashes zero bytes.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return fail(file_error(path, errno));
            break;
        }
    }
    std::optional<std::string> hex = hash.hex();
    if (!hex) return fail("SHA-256 is not available");
    return std::move(*hex);
}

}  // namespace bc::net
