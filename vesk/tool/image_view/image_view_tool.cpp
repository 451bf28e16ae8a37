// image_view: a local image returned to the model as a data URL in a small JSON object.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vesk/permissions/file_uses.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/image_view/image_view.h"
#include "vesk/tool/registry.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::image_view {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Holds no state, so one object can serve several calls at once. The is_image_path test is made in
// validate_input and not again in call, which looks at the disk instead.
class ImageViewTool final : public Tool {
 public:
  std::string_view name() const override { return "image_view"; }
  std::string_view description() const override {
    return "View a local image file from disk when visual inspection is needed. Returns a data "
           "URL suitable for vision-capable models.";
  }
  std::vector<std::string_view> aliases() const override { return {"view_image"}; }
  std::optional<std::string_view> search_hint() const override {
    return "attach a local image file for visual inspection";
  }
  bool redundant_with_native_vision() const override { return true; }
  bool is_concurrency_safe() const override { return true; }
  json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path",
               {{"type", "string"}, {"description", "Local filesystem path to an image file."}}},
              {"prompt",
               {{"type", "string"},
                {"description",
                 "Optional analysis prompt when routed through an image-capable subagent."}}}}},
            {"required", {"path"}}};
  }
  // The number beside each message tells the two failures apart: 1 when path is absent or not a
  // string, 2 when is_image_path turns it down. The path is tested as the model wrote it, before
  // expand_path.
  ValidationResult validate_input(const json& input) const override {
    auto path = helpers::get_str(input, "path");
    if (!path) return ValidationResult::fail(path.error().display(), 1);
    if (is_image_path(*path)) return ValidationResult::valid();
    return ValidationResult::fail(
        "path must point to a supported image file (png, jpg, gif, webp, svg, bmp, tiff, heic)", 2);
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token) const override {
    auto path = helpers::get_str(input, "path");
    if (!path) return ToolOutput::err(path.error().display());
    const fs::path expanded = util::expand_path(*path, cwd);
    // With an error_code, status reports a missing file or a closed folder through ec instead of
    // throwing. It follows symbolic links, so a link to a regular file passes the next test too.
    std::error_code ec;
    const fs::file_status st = fs::status(expanded, ec);
    if (ec)
      return ToolOutput::err("unable to locate image at '" + expanded.string() +
                             "': " + Error::io(ec).message());
    // A directory or a device gives no error above and is stopped here, before it is opened.
    if (!fs::is_regular_file(st))
      return ToolOutput::err("image path '" + expanded.string() + "' is not a file");
    std::ifstream in(expanded, std::ios::binary);
    std::ostringstream buf;
    // An empty file puts no characters into buf, which sets the fail bit on buf and not on in. The
    // test below looks at in, so an empty file still succeeds, with "bytes":0.
    if (in) buf << in.rdbuf();
    if (!in || in.bad())
      return ToolOutput::err("unable to read image at '" + expanded.string() + "': " +
                             Error::io(std::error_code(errno, std::generic_category())).message());
    // The count in "bytes" is the file's own size, not the length of the base64 text: 3000 bytes
    // are reported as 3000 though they encode to 4000 characters. The path is dumped with the
    // replace handler because a file name need not be valid UTF-8, and the default handler throws
    // on that.
    const std::string bytes = std::move(buf).str();
    // Written by hand: the members go in this order, which is also what the local-model
    // renderer reads.
    std::string out =
        "{\"bytes\":" + std::to_string(bytes.size()) + ",\"detail\":\"high\"," + "\"image_url\":" +
        json("data:" + std::string(mime_from_path(expanded)) + ";base64," + base64_encode(bytes))
            .dump() +
        ",\"path\":" +
        json(expanded.string()).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    return ToolOutput::ok(std::move(out));
  }
};

const ToolRegistration kRegistration{{&factory}};

// The image's bytes are its contents: the read rules cover them.
std::vector<permissions::FileUse> uses(const json& input) {
  // Without a path there is no file to name, and call reports the argument error itself. The path
  // goes out as the model wrote it, not expanded as in call.
  auto path = helpers::get_str(input, "path");
  if (!path) return {};
  return {{std::string(*path), true, false}};
}
const permissions::FileUseRegistration kUses{"image_view", &uses};

}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<ImageViewTool>(); }

}  // namespace vesk::tool::image_view
