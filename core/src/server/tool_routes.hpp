#pragma once
// The tool routes: requests that go straight to the Python worker for one
// answer (selection at a click, the objects of a picture, the background
// behind moved objects, a picture extended to the video's shape, a plan).
// Each checks its caller, then the upload, then its own inputs and models,
// then makes sure the worker answers (503) and asks it (502).

#include "http/http.hpp"
#include "json_text.hpp"

namespace bc {

struct Context;

// POST /api/segment {image, x, y}: the worker's three selections at the point.
asio::awaitable<Response> segment_handler(Context& ctx);
// POST /api/analyze {image}: the objects of the picture, from the objects file
// beside it when that holds an analysis, else from the worker (and then kept there).
asio::awaitable<Response> analyze_handler(Context& ctx);
// POST /api/plate {image, masks}: the picture with those objects filled away.
asio::awaitable<Response> plate_handler(Context& ctx);
// POST /api/extend {image, width, height, place}: {id, data, painted}, the
// extended picture stored as a new upload.
asio::awaitable<Response> extend_handler(Context& ctx);
// POST /api/direct: a move or stretch request plus `words`: the worker's plan.
asio::awaitable<Response> direct_handler(Context& ctx);

// The masks of a plate request that go to the worker: of the body's first 12
// `masks` entries, the texts shorter than 30,000,000 bytes, in order.
Json plate_masks(const Json& body);

}  // namespace bc
