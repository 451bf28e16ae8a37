// Reading a request body into a record with the refusals a JSON API client expects: the
// reader's message for malformed text, and the path of the value that did not fit the record.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/serve/transport.h"
#include "vesk/util/record/record.h"

namespace vesk::record::detail {

// A member that holds any JSON value, taken as it is.
template <>
struct Codec<nlohmann::json> {
  bool read(const Node& n, nlohmann::json& v, Ctx&) const {
    v = to_json(n);
    return true;
  }
  bool write(const nlohmann::json&, TomlItem&, std::string& err) const {
    err = "a JSON value has no TOML form here";
    return false;
  }
};

}  // namespace vesk::record::detail

namespace vesk::serve::body {

// Bodies above this are refused with 413.
inline constexpr std::size_t kBodyLimit = 2097152;
// The deepest nesting of arrays and objects a request may have. Reading, copying and freeing a
// JSON value recurse once per level, so a deeper text would use up a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// `value` as compact text. Bytes that are not UTF-8 become U+FFFD: a reply never fails to be
// written, whatever a client or a model put into it.
inline std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Why `text` nests deeper than kMaxDepth, naming where, or nothing when it does not. Only the
// brackets outside strings count; the text need not be well-formed.
std::optional<std::string> too_deep(std::string_view text);
// The JSON reader's refusal of `text`, made valid UTF-8: it quotes what it read last, which
// may be the broken bytes themselves.
std::string parse_refusal(std::string message);

struct Refusal {
  int status;  // 400 malformed JSON, 422 a value that does not fit the record
  std::string message;
};

// The record in `text`, or why it was refused.
template <record::Record T>
std::expected<T, Refusal> read(std::string_view text) {
  if (auto deep = too_deep(text)) return std::unexpected(Refusal{400, std::move(*deep)});
  record::detail::Node root;
  record::ReadError parse_err;
  if (!record::detail::parse_json(text, root, parse_err))
    return std::unexpected(Refusal{400, parse_refusal(std::move(parse_err.message))});
  record::detail::Ctx ctx(record::Format::json, text);
  T value{};
  if (!record::detail::read_record(root, record::detail::schema_of<T>(), &value, ctx)) {
    std::string path = ctx.path_text();
    record::ReadError e = ctx.take_error();
    return std::unexpected(Refusal{422, path.empty() ? e.message : path + ": " + e.message});
  }
  return value;
}

// Whether a Content-Type names JSON: application/json or application/*+json, with or without
// parameters.
bool is_json_content_type(std::string_view value);

// The body of `req` as the record, or false after answering the refusal on `res`: 415 without
// a JSON content type, 413 above the body limit, 400 for malformed JSON and 422 for JSON that
// does not fit, naming the path of the failing value. Nothing else runs for a refused body.
namespace detail {
// The refusals every body gets before its text is read: false after answering one on `res`.
inline bool admissible(const web::Request& req, web::Response& res) {
  const auto refuse = [&](int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
    return false;
  };
  if (!is_json_content_type(req.header("Content-Type")))
    return refuse(415, "Expected request with `Content-Type: application/json`");
  if (req.body.size() > kBodyLimit)
    return refuse(413, "Failed to buffer the request body: length limit exceeded");
  return true;
}

inline void refuse_unreadable(web::Response& res, const Refusal& r) {
  res.status = r.status;
  res.set_content((r.status == 400 ? "Failed to parse the request body as JSON: "
                                   : "Failed to deserialize the JSON body into the target type: ") +
                      r.message,
                  "text/plain; charset=utf-8");
}
}  // namespace detail

template <record::Record T>
std::optional<T> read_request(const web::Request& req, web::Response& res) {
  if (!detail::admissible(req, res)) return std::nullopt;
  auto r = read<T>(req.body);
  if (!r) {
    detail::refuse_unreadable(res, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// The body of `req` as any well-formed JSON value, with the same refusals before it.
inline std::optional<nlohmann::json> read_json_request(const web::Request& req,
                                                       web::Response& res) {
  if (!detail::admissible(req, res)) return std::nullopt;
  if (auto deep = too_deep(req.body)) {
    detail::refuse_unreadable(res, Refusal{400, std::move(*deep)});
    return std::nullopt;
  }
  record::detail::Node root;
  record::ReadError parse_err;
  if (!record::detail::parse_json(req.body, root, parse_err)) {
    detail::refuse_unreadable(res, Refusal{400, parse_refusal(std::move(parse_err.message))});
    return std::nullopt;
  }
  return record::detail::to_json(root);
}

}  // namespace vesk::serve::body
