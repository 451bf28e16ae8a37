// The stand-alone description entry: an image file loaded through ffmpeg, and a placeholder
// answer until a vision-language decoder is wired to it. No route calls these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace yul::vision {

// Settings of the description entry; nothing reads them yet.
struct VLMConfig {
  std::string model;
  int32_t max_tokens = 256;
};

struct DescriptionResult {
  std::string text;
  float elapsed_seconds = 0;  // time spent loading the image
};

// Loads the image at 448 x 448 and answers the placeholder line. Errors of the loader propagate.
DescriptionResult describe(const std::string& image_path, const std::string& prompt,
                           const VLMConfig& config);

// Always empty.
std::vector<DescriptionResult> analyze_video(const std::string& video_path,
                                             const std::string& prompt, int32_t max_frames,
                                             const VLMConfig& config);

namespace vlm {

// The first frame of any file ffmpeg reads, stretched to width x height: float32
// [height, width, 3], RGB, each value the byte / 255. ffmpeg is found on PATH and started
// without a shell; "ffmpeg not found" when it cannot be started, "image load failed: PATH" when
// it gives fewer bytes than the frame holds.
mx::array load_image(const std::string& path, int32_t height, int32_t width);

}  // namespace vlm
}  // namespace yul::vision
