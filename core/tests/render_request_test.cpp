// The worker's render request: the server's members over the job's params,
// with every member of the params that the server does not set kept.

#include <gtest/gtest.h>

#include "jobs/render_request.hpp"

namespace bc {
namespace {

TEST(RenderRequest, MembersOverTheParamsWithUnknownOnesKept) {
    RenderRequest request;
    request.id = "j0123456789";
    request.output_path = "/out/a.mp4";
    request.image_path = "/uploads/b.png";
    request.video_model = ModelRef{"/models/wan", "wan"};
    request.director_model = ModelRef{"/models/qwen", nullptr};
    request.params = job_params_from_json(Json{
        {"kind", "video"}, {"mode", "move"}, {"mask", "bQ=="}, {"from_a_newer_build", {1, 2}}, {"id", "stale"}});
    const Json body = render_request_json(request);
    EXPECT_EQ(body, Json::parse(R"({"kind":"video","mode":"move","mask":"bQ==","from_a_newer_build":[1,2],)"
                                R"("id":"j0123456789","output_path":"/out/a.mp4","image_path":"/uploads/b.png",)"
                                R"("video_model":"/models/wan","video_kind":"wan",)"
                                R"("director_model":"/models/qwen","director_kind":null})"));
    EXPECT_FALSE(body.contains("image_model"));
    EXPECT_FALSE(body.contains("fill_model"));
}

TEST(RenderRequest, MembersOfAnotherTypeInTheParamsTravelOnUnderTheServersOwn) {
    RenderRequest request;
    request.id = "j0123456789";
    request.output_path = "/out/a.png";
    request.fill_model = "/m/big-lama.pt";
    request.params = job_params_from_json(Json{{"kind", "image"}, {"width", "wide"}, {"fill_model", 5}, {"id", 7}});
    EXPECT_EQ(render_request_json(request),
              Json::parse(R"({"kind":"image","width":"wide","fill_model":"/m/big-lama.pt","id":"j0123456789",)"
                          R"("output_path":"/out/a.png"})"));
    // Params that are no object (a damaged record) give the server's members alone.
    request.params = job_params_from_json("odd");
    request.fill_model.reset();
    EXPECT_EQ(render_request_json(request), Json::parse(R"({"id":"j0123456789","output_path":"/out/a.png"})"));
}

}  // namespace
}  // namespace bc
