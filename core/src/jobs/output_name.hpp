#pragma once
// Where a job's result goes: a folder per UTC day in the outputs folder and a
// file named by a slug of the title (or gait) and the job id, e.g.
// 2026-12-12/hello-world-j3f9a01c2de.mp4.

#include <filesystem>
#include <string>
#include <string_view>

#include "jobs/job_params.hpp"

namespace bc {

// At most six words of ASCII letters and digits, lower case, joined by "-"
// (the params' non-empty `title`, else their `gait`); "movie" when none is left.
std::string output_slug(const JobParams& params);

// "{day}/{slug}-{id}.{png|mp4}", `day` being the date part of a UTC timestamp.
std::string output_relative_path(std::string_view timestamp, std::string_view slug, std::string_view id,
                                 bool picture);

// Whether `name` is a movie the worker had not finished: it writes
// ".{file}.mp4.{12 hex digits}.part" beside the result and renames it whole.
bool unfinished_movie_name(std::string_view name);

// Removes the unfinished movies of the one result `output` (each render
// writes its own under a fresh name); gives how many went. Once its render
// has ended, whatever ended it.
int remove_unfinished_movie(const std::filesystem::path& output);

// Removes the unfinished movies in the day folders of `outputs` (left by a
// worker that was killed while it wrote); gives how many went. Only at start,
// when no worker of ours writes.
int remove_unfinished_movies(const std::filesystem::path& outputs);

}  // namespace bc
