/*
 * Starts one thread per lane, each running its own I/O context, hands out those contexts'
 * executors, and on stop drops each work guard, stops each context, then joins every thread.
 */
#include "http/io_lanes.hpp"

namespace bc {

IoLanes::IoLanes(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>();
        // The lane lives on the heap, so the context address this thread holds stays valid when
        // the vector grows.
        lane->thread = std::thread([io = &lane->io] { io->run(); });
        lanes_.push_back(std::move(lane));
    }
}

IoLanes::~IoLanes() { stop(); }

std::vector<asio::any_io_executor> IoLanes::executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& lane : lanes_) out.emplace_back(lane->io.get_executor());
    return out;
}

void IoLanes::stop() {
    for (auto& lane : lanes_) {
        lane->work.reset();
        lane->io.stop();
    }
    for (auto& lane : lanes_)
        if (lane->thread.joinable()) lane->thread.join();
}

}  // namespace bc
