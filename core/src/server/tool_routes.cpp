#include "server/tool_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "async/async.hpp"
#include "http/replies.hpp"
#include "jobs/job_requests.hpp"
#include "models/choice.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "server/context.hpp"
#include "storage/picture_size.hpp"
#include "storage/uploads.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadFirstText = "upload the picture first";
constexpr std::string_view kSegmentNeedsModelText = "selection needs SAM 2.1: Models -> install SAM 2.1 small or large";
constexpr std::string_view kAnalyzeNeedsModelText = "finding objects needs SAM 2.1: settings \u2192 Models";
constexpr std::string_view kDirectNeedsModelText = "this needs an understanding model: Models \u2192 Qwen3-VL";
constexpr std::string_view kPixelsText = "x and y are picture pixels";
constexpr std::string_view kExtendSizeText = "width and height: 64 to 7680";
constexpr std::string_view kNoPictureText = "the worker sent no picture";

constexpr std::size_t kMaxPlateMasks = 12;
constexpr std::size_t kMaxMaskBytes = 30'000'000;
constexpr std::uint64_t kMinExtendSide = 64, kMaxExtendSide = 7680;
constexpr std::size_t kMaxPlaceChars = 500, kMaxWordsChars = 300;

// Paths go to the worker as text; bytes that are not UTF-8 could not be sent.
std::string path_text(const fs::path& path) { return replace_invalid_utf8(path.string()); }

fs::path objects_file(const fs::path& picture) {
    fs::path file = picture;
    file += ".objects.json";
    return file;
}

// Part of the catalog comes from the site, so its weights name must stay
// inside the model's folder; any other name reads as the empty name.
fs::path checkpoint_path(const ModelChoice& choice) {
    std::string name;
    if (const Json* files = json_member(choice.entry, "files"); files && files->is_array() && !files->empty())
        if ((*files)[0].is_string()) name = (*files)[0].get<std::string>();
    const fs::path relative(name);
    const bool climbs = std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
    if (relative.has_root_path() || climbs) name.clear();
    return choice.folder / name;
}

void set_model(Json& request, const char* model_key, const char* kind_key, const ModelChoice& choice) {
    request[model_key] = path_text(choice.folder);
    request[kind_key] = json_member_or_null(choice.entry, "kind");
}

std::string fill_model_file(const ModelChoice& choice) { return path_text(choice.folder / "big-lama.pt"); }

// The picture named by the body's `image`; every tool route reads only this.
std::optional<fs::path> body_picture(const Context& ctx) {
    return upload_path(ctx.state.home, json_text(ctx.json, "image"));
}

// A non-negative whole number written without a fraction or exponent; else 0.
std::uint64_t whole_or_zero(const Json& body, std::string_view key) {
    const Json* value = json_member(body, key);
    return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Lock, start when needed, read the endpoint, let go: the slot is never held
// while the worker thinks, so a render and any number of tool calls share it.
asio::awaitable<Result<WorkerEndpoint>> start_worker(Context& ctx) {
    co_return co_await ready_worker(*ctx.state.worker, ctx.state.home, *ctx.state.blocking);
}

// Which of the tool routes' pools a worker request runs on.
enum class ToolCall {
    BesideRender,  // selection, plate: the worker answers during a render
    AfterRender,   // analysis, extend, plan: they wait in the worker for a render to end
};

asio::awaitable<Result<Json>> ask_worker(Context& ctx, ToolCall kind, const WorkerEndpoint& endpoint,
                                         std::string path, Json request, std::chrono::seconds timeout) {
    BlockingPool& pool = kind == ToolCall::BesideRender ? *ctx.state.tool_calls : *ctx.state.render_bound_calls;
    co_return co_await worker_request(pool, endpoint, std::move(path), std::move(request), timeout,
                                      &ctx.state.home);
}

Response not_started(const Result<WorkerEndpoint>& endpoint) { return error_reply(ErrorKind::Unavailable, endpoint.error()); }
Response worker_failed(const Result<Json>& reply) { return error_reply(ErrorKind::Upstream, reply.error()); }

Response json_text_response(std::string text) {
    Response r;
    r.headers.set("content-type", "application/json");
    r.body = std::move(text);
    return r;
}

// The objects file's text when it holds an analysis. A damaged file (a write
// cut short, a disk error) is never served: the picture is analysed again.
std::optional<std::string> stored_objects(const fs::path& file) {
    std::optional<std::string> text = read_text_file(file);
    if (!text) return std::nullopt;
    Result<Json> parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return text;
}

}  // namespace

Json plate_masks(const Json& body) {
    Json masks = Json::array();
    const Json* given = json_member(body, "masks");
    if (!given || !given->is_array()) return masks;
    const std::size_t looked_at = std::min(given->size(), kMaxPlateMasks);
    for (std::size_t i = 0; i < looked_at; ++i) {
        const Json& mask = (*given)[i];
        if (mask.is_string() && mask.get_ref<const std::string&>().size() < kMaxMaskBytes) masks.push_back(mask);
    }
    return masks;
}

asio::awaitable<Response> segment_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    std::optional<fs::path> picture = body_picture(ctx);
    if (!picture) co_return error_reply(ErrorKind::Invalid, kUploadFirstText);
    std::optional<ModelChoice> model = model_for_job(ctx.state.home, "select");
    if (!model) co_return error_reply(ErrorKind::Invalid, kSegmentNeedsModelText);
    const Json* x = json_member(ctx.json, "x");
    if (!x || !x->is_number()) co_return error_reply(ErrorKind::Invalid, "x");
    const Json* y = json_member(ctx.json, "y");
    if (!y || !y->is_number()) co_return error_reply(ErrorKind::Invalid, "y");
    const double px = x->get<double>(), py = y->get<double>();
    if (!std::isfinite(px) || !std::isfinite(py) || px < 0 || py < 0) co_return error_reply(ErrorKind::Invalid, kPixelsText);
    // A header read: a few small reads of a file the page has just sent.
    if (!near_picture(px, py, shown_picture_size(*picture))) co_return error_reply(ErrorKind::Invalid, kPixelsText);

    Result<WorkerEndpoint> endpoint = co_await start_worker(ctx);
    if (!endpoint) co_return not_started(endpoint);
    Json request = {{"image_path", path_text(*picture)},
                    {"x", px},
                    {"y", py},
                    {"checkpoint", path_text(checkpoint_path(*model))},
                    {"config", json_member_or_null(model->entry, "config")}};
    Result<Json> reply = co_await ask_worker(ctx, ToolCall::BesideRender, *endpoint, "/segment",
                                             std::move(request), kWorkerSegmentTimeout);
    if (!reply) co_return worker_failed(reply);
    co_return json_response(*reply);
}

asio::awaitable<Response> analyze_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    std::optional<fs::path> picture = body_picture(ctx);
    if (!picture) co_return error_reply(ErrorKind::Invalid, kUploadFirstText);
    const fs::path file = objects_file(*picture);
    auto read = [file] { return stored_objects(file); };
    std::optional<std::string> stored = co_await run_blocking(*ctx.state.blocking, read);
    if (stored) co_return json_text_response(std::move(*stored));

    std::optional<ModelChoice> model = model_for_job(ctx.state.home, "select");
    if (!model) co_return error_reply(ErrorKind::Invalid, kAnalyzeNeedsModelText);
    Result<WorkerEndpoint> endpoint = co_await start_worker(ctx);
    if (!endpoint) co_return not_started(endpoint);
    Json request = {{"image_path", path_text(*picture)},
                    {"checkpoint", path_text(checkpoint_path(*model))},
                    {"config", json_member_or_null(model->entry, "config")}};
    Result<Json> reply = co_await ask_worker(ctx, ToolCall::AfterRender, *endpoint, "/analyze",
                                             std::move(request), kWorkerAnalyzeTimeout);
    if (!reply) co_return worker_failed(reply);

    // The objects come back even when they cannot be kept; the next analysis asks again.
    auto keep = [file, reply = std::move(reply).value()] {
        std::string text = compact_json(reply);
        (void)write_file_atomic(file, text);
        return text;
    };
    co_return json_text_response(co_await run_blocking(*ctx.state.blocking, keep));
}

asio::awaitable<Response> plate_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    std::optional<fs::path> picture = body_picture(ctx);
    if (!picture) co_return error_reply(ErrorKind::Invalid, kUploadFirstText);
    Json masks = plate_masks(ctx.json);

    Result<WorkerEndpoint> endpoint = co_await start_worker(ctx);
    if (!endpoint) co_return not_started(endpoint);
    // No fill model is needed: the worker then fills without one.
    Json fill;
    if (std::optional<ModelChoice> model = model_for_job(ctx.state.home, "fill")) fill = fill_model_file(*model);
    Json request = {{"image_path", path_text(*picture)}, {"masks", std::move(masks)}, {"fill_model", std::move(fill)}};
    Result<Json> reply = co_await ask_worker(ctx, ToolCall::BesideRender, *endpoint, "/plate",
                                             std::move(request), kWorkerPlateTimeout);
    if (!reply) co_return worker_failed(reply);
    co_return json_response(*reply);
}

asio::awaitable<Response> extend_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    std::optional<fs::path> picture = body_picture(ctx);
    if (!picture) co_return error_reply(ErrorKind::Invalid, kUploadFirstText);
    const std::uint64_t width = whole_or_zero(ctx.json, "width"), height = whole_or_zero(ctx.json, "height");
    if (width < kMinExtendSide || width > kMaxExtendSide || height < kMinExtendSide || height > kMaxExtendSide)
        co_return error_reply(ErrorKind::Invalid, kExtendSizeText);

    const fs::path& home = ctx.state.home;
    Json request = {{"image_path", path_text(*picture)},
                    {"width", width},
                    {"height", height},
                    {"prompt", first_chars(json_text(ctx.json, "place"), kMaxPlaceChars)}};
    // No model is required: without any the worker extends with its model-free fill.
    if (auto model = model_for_job(home, "image")) set_model(request, "image_model", "image_kind", *model);
    if (auto model = model_for_job(home, "fill")) request["fill_model"] = fill_model_file(*model);
    if (auto model = model_for_job(home, "director")) set_model(request, "director_model", "director_kind", *model);

    Result<WorkerEndpoint> endpoint = co_await start_worker(ctx);
    if (!endpoint) co_return not_started(endpoint);
    Result<Json> reply = co_await ask_worker(ctx, ToolCall::AfterRender, *endpoint, "/extend",
                                             std::move(request), kWorkerExtendTimeout);
    if (!reply) co_return worker_failed(reply);

    // Decoding, hashing and writing the picture would hold an I/O thread for too long.
    auto store = [home, reply = std::move(reply).value()]() -> Response {
        std::string_view data = json_text(reply, "picture");
        std::string_view base64 = data;
        if (auto comma = base64.find(','); comma != std::string_view::npos) base64.remove_prefix(comma + 1);
        std::optional<std::string> bytes = decode_base64_strict(base64);
        // An empty picture would only be an upload nobody can use.
        if (!bytes || bytes->empty()) return error_reply(ErrorKind::Upstream, kNoPictureText);
        Result<std::string> id = store_upload(home, *bytes, "png");
        if (!id) return error_reply(ErrorKind::Io, id.error());
        return json_response(Json{{"data", data}, {"id", *id}, {"painted", json_member_or_null(reply, "painted")}});
    };
    co_return co_await run_blocking(*ctx.state.blocking, store);
}

asio::awaitable<Response> direct_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    const fs::path& home = ctx.state.home;
    Result<JobParams> checked = validate_motion_request(home, ctx.json);
    if (!checked) co_return error_reply(ErrorKind::Invalid, checked.error());
    std::optional<ModelChoice> model = model_for_job(home, "director");
    if (!model) co_return error_reply(ErrorKind::Invalid, kDirectNeedsModelText);
    // Checked a moment ago; gone since only if the uploads were cleaned meanwhile.
    const MovieParams* movie = movie_params(*checked);
    std::optional<fs::path> picture = upload_path(home, movie ? movie->image.value_or("") : "");
    if (!picture) co_return error_reply(ErrorKind::Invalid, kUploadFirstText);

    Json request = job_params_json(*checked);
    request["image_path"] = path_text(*picture);
    request["words"] = first_chars(json_text(ctx.json, "words"), kMaxWordsChars);
    set_model(request, "director_model", "director_kind", *model);
    Result<WorkerEndpoint> endpoint = co_await start_worker(ctx);
    if (!endpoint) co_return not_started(endpoint);
    Result<Json> reply = co_await ask_worker(ctx, ToolCall::AfterRender, *endpoint, "/direct",
                                             std::move(request), kWorkerDirectTimeout);
    if (!reply) co_return worker_failed(reply);
    co_return json_response(*reply);
}

}  // namespace bc
