// The worker's render request: the server's members over the job's params,
// read back with every member it does not name kept.

#include <gtest/gtest.h>

#include "jobs/render_request.hpp"

namespace bc {
namespace {

TEST(RenderRequest, MembersOverTheParamsAndBackWithUnknownOnesKept) {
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

    const RenderRequest back = render_request_from_json(body);
    EXPECT_EQ(back.id, request.id);
    EXPECT_EQ(back.output_path, request.output_path);
    EXPECT_EQ(back.image_path, request.image_path);
    ASSERT_TRUE(back.video_model && back.director_model);
    EXPECT_EQ(back.video_model->folder, "/models/wan");
    EXPECT_EQ(back.director_model->kind, nullptr);
    EXPECT_FALSE(back.image_model);
    EXPECT_EQ(job_params_json(back.params), Json::parse(R"({"kind":"video","mode":"move","mask":"bQ==","from_a_newer_build":[1,2]})"));
    EXPECT_EQ(render_request_json(back), body);
}

TEST(RenderRequest, MembersOfAnotherTypeStayInTheParams) {
    const RenderRequest back = render_request_from_json(Json{{"id", 5}, {"fill_model", "/m/big-lama.pt"}});
    EXPECT_EQ(back.id, "");
    EXPECT_EQ(back.fill_model, "/m/big-lama.pt");
    EXPECT_EQ(job_params_json(back.params), Json({{"id", 5}}));
    EXPECT_EQ(job_params_json(render_request_from_json("odd").params), Json::object());
}

}  // namespace
}  // namespace bc
