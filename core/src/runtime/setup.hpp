#pragma once
// The Python runtime of the worker: a virtual environment in the home's
// `runtime` folder with PyTorch for this computer's GPU and the worker's
// requirements, and the ready marker written once everything imports.
//
//   not set up -> setting up (marker removed first) -> ready (marker written last)
//                                                   -> failed (no marker)

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "runtime/run_lines.hpp"

namespace bc {

inline constexpr std::string_view kPyTorchIndex = "https://download.pytorch.org";
inline constexpr std::string_view kPythonDownloads = "https://www.python.org/downloads/";
inline constexpr std::string_view kReadyMarker = ".brindlecast-ready";
inline constexpr std::string_view kRuntimeReadyLine = "the Python runtime is ready";
inline constexpr std::string_view kImportCheck =
    "import torch, diffusers, transformers, sam2, cv2, imageio_ffmpeg; "
    "from diffusers import ZImagePipeline, WanImageToVideoPipeline; "
    "from transformers import AutoModelForImageTextToText; "
    "print('torch', torch.__version__, 'cuda', torch.cuda.is_available())";
inline constexpr std::string_view kCudaCheck =
    "import sys, torch; sys.exit(0 if torch.cuda.is_available() else 4)";
inline constexpr std::string_view kGpuUnusableWarning =
    "WARNING: this computer has an NVIDIA GPU but PyTorch cannot use it, so everything will run on the CPU "
    "(very slow). Update the NVIDIA driver (version 570 or newer) and restart the computer.";

// Sets up (or repairs) the runtime, reporting each command line, each output
// line, the GPU warning and finally the ready line to on_line. No time-out,
// but a step that stalls is stopped (stall_limit). A failed step's error is
// a one-line summary (setup_failure_summary), a line feed and the tool's own
// failure text.
boost::asio::awaitable<Status> setup_runtime(std::filesystem::path home, LineCallback on_line);

// The environment's interpreter and the ready marker are both files.
bool runtime_ready(const std::filesystem::path& home);
// The same test with the two paths made once, for a caller that asks often.
struct RuntimeReadyFiles {
    std::filesystem::path python, marker;
    bool ready() const;
};
RuntimeReadyFiles runtime_ready_files(const std::filesystem::path& home);
// The environment's interpreter; built, not tested.
std::filesystem::path python_exe_path(const std::filesystem::path& home);

// `nvidia-smi -L` starts and ends with exit code 0.
boost::asio::awaitable<bool> has_nvidia_gpu();

// Whether a version probe's output names Python 3.10 or newer: of the pieces
// between full stops, the first whole number must be 3 and the next 10 or more.
bool python_version_ok(std::string_view probe_output);

}  // namespace bc
