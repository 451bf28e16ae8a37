// The description entry and its ffmpeg image loader.
#include "win-tarvo-server/media/vision_describe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

// Decodes one frame by running ffmpeg as a child process, reading raw RGB bytes from a pipe and
// scaling them into a float array. The description entry times that load, drops the pixels and
// returns a fixed text, so its only varying results are the elapsed time and the loader's errors.
// No state is kept between calls: each load creates its own pipe and child, and has closed the
// pipe and waited for the child before it judges the byte count.
extern char** environ;

namespace yul::vision {

namespace vlm {

mx::array load_image(const std::string& path, int32_t height, int32_t width) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ffmpeg not found");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, so the child keeps only this duplicate; dup2 clears the flag
  // on the copy.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  // The path is one argument of the vector: no command processor sees it.
  std::string args[] = {"ffmpeg", "-nostdin", "-i",       path,       "-vf",   scale, "-frames:v",
                        "1",      "-f",       "rawvideo", "-pix_fmt", "rgb24", "-"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end: while it stays open, read never reports end of file
  // and a short output would block the loop below.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("ffmpeg not found");
  }
  const size_t want =
      static_cast<size_t>(height > 0 ? height : 0) * static_cast<size_t>(width > 0 ? width : 0) * 3;
  std::vector<uint8_t> bytes(want);
  size_t got = 0;
  // A pipe may deliver the frame in pieces, so reading goes on until it is full; 448 x 448 needs
  // 602112 bytes.
  while (got < want) {
    const ssize_t n = read(fds[0], bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind. The exit status is not consulted; the byte
  // count alone decides success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < want) throw std::runtime_error("image load failed: " + path);
  std::vector<float> values(want);
  for (size_t i = 0; i < want; ++i) values[i] = static_cast<float>(bytes[i]) / 255.0f;
  return mx::array(values.begin(), {height, width, 3}, mx::float32);
}

}  // namespace vlm

DescriptionResult describe(const std::string& image_path, const std::string& /*prompt*/,
                           const VLMConfig& /*config*/) {
  const auto start = std::chrono::steady_clock::now();
  vlm::load_image(image_path, 448, 448);
  const auto stop = std::chrono::steady_clock::now();
  DescriptionResult out;
  out.text =
      "[vision-language model loaded the image; it is not yet wired to the language-model "
      "decoder]";
  out.elapsed_seconds =
      static_cast<float>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) /
      1e9f;
  return out;
}

std::vector<DescriptionResult> analyze_video(const std::string& /*video_path*/,
                                             const std::string& /*prompt*/, int32_t /*max_frames*/,
                                             const VLMConfig& /*config*/) {
  return {};
}

}  // namespace yul::vision
