#pragma once
// tunnel/ - the internet link. cloudflared.* finds the tunnel program (on
// PATH, else the home's tools folder) or downloads it from the file mirror
// (digest checked) and reads the tunnel address from its output. link.*:
// LinkSlot (an AsyncMutex over the one RunningLink, held for a whole start or
// stop; the state reads it under the short `view` lock and never waits for a
// start or stop),
// start_link, stop_link (kill, wait, then the site's removal). A start always
// ends with the link in the slot or its child killed and reaped.
//
// The internet link: the tunnel program run as a child against this server,
// its public address, the access key "link" and the site's registration.
//
//   empty --start_link ok--> running --stop route / server stop--> empty
//   (a failed start leaves it empty; a tunnel that dies on its own stays
//   listed until a stop)
//
// The slot's lock is held for a whole start or stop, so that starts and
// stops take turns. The state's look never waits for them: it takes only the
// short `view` lock and sees the link as it stands (none until a start has
// ended; none as soon as a stop has begun).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "blocking_pool.hpp"
#include "json_text.hpp"
#include "net/http_client.hpp"
#include "platform/child_process.hpp"
#include "result.hpp"
#include "async/async.hpp"
#include "tunnel/cloudflared.hpp"

namespace bc {

struct RunningLink {
    platform::Child child;  // dropping it kills the tunnel
    std::string address;    // the site's address for the link, else the tunnel's with "/"
    std::string share;      // address + "#k=" + the link's key
    std::filesystem::path home;  // to find the site token when stopping
    std::optional<std::string> site_id;
};

struct LinkSlot {
    AsyncMutex lock;
    std::optional<RunningLink> link;  // read under `lock` or `view`, changed under both
    std::mutex view;

    // Under `lock`.
    void set(RunningLink running);
    std::optional<RunningLink> take();
};

// The state's look: {} or link_info of the running link, as it stands now.
Json shown_link(LinkSlot& slot);

// Where the tunnel program comes from and how long it may take to name its
// address. Tests point these at stand-ins.
struct TunnelOptions {
    std::string mirror{kFileMirror};
    net::TestOverrides test;
    std::chrono::milliseconds address_wait{std::chrono::seconds(60)};
};

// Starts the tunnel against http://127.0.0.1:{port}. Slow work (the
// download, the site calls) runs on `pool`. Never touches the slot.
boost::asio::awaitable<Result<RunningLink>> start_link(const std::filesystem::path& home, std::uint16_t port,
                                                       const TunnelOptions& options, BlockingPool& pool);

// Ends the tunnel, waits for it, and asks the site to drop the registration.
// Never fails, logs nothing.
boost::asio::awaitable<void> stop_link(RunningLink link, BlockingPool& pool);

// Takes the running link out under the lock and stops it, as the server ends.
boost::asio::awaitable<void> lock_and_stop_link(LinkSlot& slot, BlockingPool& pool);

// {share, url}.
Json link_info(const RunningLink& link);

}  // namespace bc
