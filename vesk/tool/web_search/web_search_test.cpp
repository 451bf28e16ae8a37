// web_search against a loopback JSON API (127.0.0.2, a "public" address through the test
// resolver and address policy): configuration files and what the server received, the result
// path, skipped items, the count rule, errors, and that no error shows the key.
#include "vesk/tool/web_search/web_search.h"

#include <gtest/gtest.h>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/tool/registry.h"
#include "vesk/util/http/loopback_server_testing.h"

namespace vesk::tool::web_search {
namespace {
namespace fs = std::filesystem;
using http::testing::LoopbackServer;
using nlohmann::json;
using sandbox::egress::SocketAddress;
using sandbox::egress::ip::IpAddress;
using sandbox::egress::resolve::Net;

// The "&" makes the key a check on encoding: put raw into a URL it would end the parameter early,
// so the key must arrive as kSecretEncoded there. In a header it travels as it stands.
constexpr const char* kSecret = "s3cr3t&key";
constexpr const char* kSecretEncoded = "s3cr3t%26key";

// Numbers the hits from 1, so items(3) gives T1 to T3 with links ending in /1 to /3, and the
// expected list shows the order at a glance.
json items(int n) {
  json a = json::array();
  for (int i = 1; i <= n; ++i) {
    a.push_back(
        {{"name", "T" + std::to_string(i)}, {"link", "https://r.test/" + std::to_string(i)}});
  }
  return a;
}

// The search word picks the answer, so a test chooses a response by what it searches for; a word
// not named here gets three hits. The branches that set their own content return early, because
// the shared last line would replace it with the dump of `body`.
void api(const httplib::Request& req, httplib::Response& res) {
  const std::string q = req.has_param("q") ? req.get_param_value("q") : "";
  json body;
  if (q == "mixed") {
    // Three of the six items have a string link and survive: A, the one whose name is a number and
    // the one whose name is empty. The others have no link, a numeric link, or are not objects at
    // all.
    body = {{"data",
             {{"items", json::array({{{"name", "no url"}},
                                     {{"name", "A"}, {"link", "https://a.test/"}},
                                     {{"link", 5}},
                                     "not an object",
                                     {{"name", 7}, {"link", "https://b.test/"}},
                                     {{"name", ""}, {"link", "https://c.test/"}}})}}}};
  } else if (q == "none") {
    // The array is not empty, but its one item has no link, so it yields no hit.
    body = {{"data", {{"items", json::array({{{"name", "x"}}})}}}};
  } else if (q == "many") {
    // Sixty items lie above the cap of 50, so the cap shows in the output.
    body = {{"data", {{"items", items(60)}}}};
  } else if (q == "flat") {
    // The braces build an object, so the result path leads to a value that is not an array.
    body = {{"data", {{"items", {{"a", 1}}}}}};
  } else if (q == "busy") {
    res.status = 429;
    res.set_content("slow down", "text/plain");
    return;
  } else if (q == "latin") {
    res.status = 500;
    // The byte e9 is "é" in ISO-8859-1 but not valid UTF-8 on its own, so the expected error text
    // appears only if the body is decoded by its declared charset.
    res.set_content(std::string("caf\xe9"), "text/plain; charset=ISO-8859-1");
    return;
  } else if (q == "garbage") {
    res.set_content("{not json", "application/json");
    return;
  } else {
    body = {{"data", {{"items", items(3)}}}};
  }
  res.set_content(body.dump(), "application/json");
}

// Gives each test its own home directory, key variable and server. Searches go through call_body
// with net(), so the name search.test resolves without any real DNS.
class WebSearchLoopback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  Net net() {
    return Net{
        [this](const std::string& host,
               std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
          ++lookups_;
          if (host != "search.test") return std::unexpected(std::string("unknown name"));
          return std::vector<SocketAddress>{{*IpAddress::parse("127.0.0.2"), port}};
        },
        [](const IpAddress& ip) { return ip == *IpAddress::parse("127.0.0.2"); }};
  }
  // Port 0 stands for the server's own port. The URL already carries "fixed=1", so the tests see
  // whether further parameters are appended to an existing query.
  std::string endpoint(int port = 0) const {
    return "http://search.test:" + std::to_string(port ? port : server_.port()) + "/api?fixed=1";
  }
  // `extra` is pasted in as raw TOML after the last key, so each line in it has to bring its own
  // newline. Every call replaces the whole file.
  void write_config(const std::string& extra, const std::string& result_path = "data/items",
                    int port = 0) {
    testkit::write_file(config_file(),
                        "endpoint = \"" + endpoint(port) +
                            "\"\napi_key_env = \"TEST_SEARCH_KEY\"\n"
                            "query_param = \"q\"\nresult_path = \"" +
                            result_path + "\"\ntitle_key = \"name\"\nurl_key = \"link\"\n" + extra);
  }
  fs::path config_file() const { return home_.path() / ".vesk/tools/websearch.toml"; }
  ToolOutput search(json input) { return call_body(input, net()); }

  testkit::TempHome home_;
  testkit::ScopedEnv key_{"TEST_SEARCH_KEY", kSecret};
  LoopbackServer server_{"127.0.0.2", api};
  int lookups_ = 0;
};

// Goes from no file, through one with a field missing, to working files with each key placement.
// The file changes between searches within one process, which works because the configuration is
// read again on every call.
TEST_F(WebSearchLoopback, ConfigurationFilesAndWhatTheServerReceived) {
  const std::string three =
      "1. T1\n   https://r.test/1\n\n2. T2\n   https://r.test/2\n\n3. T3\n   https://r.test/3";
  EXPECT_EQ(
      search({{"query", "hello world"}}),
      ToolOutput::err("cannot read " + config_file().string() + ": No such file or directory"));
  testkit::write_file(config_file(),
                      "endpoint = \"http://x\"\napi_key_env = \"K\"\nquery_param = \"q\"\n"
                      "result_path = \"r\"\ntitle_key = \"t\"\n");
  EXPECT_EQ(search({{"query", "hello world"}}),
            ToolOutput::err("invalid " + config_file().string() + ": missing field `url_key`"));
  // Both configuration errors came before any request was sent.
  EXPECT_EQ(server_.count(), 0u);

  struct Case {
    const char* name;
    std::string extra;
    std::string query;   // what the server saw after "?"
    std::string header;  // the X-Api-Key header it saw
  } cases[] = {
      {"neither option: the api_key parameter", "",
       std::string("fixed=1&q=hello+world&api_key=") + kSecretEncoded, ""},
      {"key as parameter", "api_key_param = \"key\"\n",
       std::string("fixed=1&q=hello+world&key=") + kSecretEncoded, ""},
      {"key as header", "api_key_header = \"X-Api-Key\"\n", "fixed=1&q=hello+world", kSecret},
      {"both: the parameter only", "api_key_param = \"k\"\napi_key_header = \"X-Api-Key\"\n",
       std::string("fixed=1&q=hello+world&k=") + kSecretEncoded, ""},
  };
  // Each case runs the same search and differs only in where the key ends up.
  for (const Case& c : cases) {
    write_config(c.extra);
    // Taken before the search so that exactly one new request can be required, which also makes
    // back() the request of this case.
    const std::size_t before = server_.count();
    EXPECT_EQ(search({{"query", "hello world"}}), ToolOutput::ok(three)) << c.name;
    ASSERT_EQ(server_.count(), before + 1) << c.name;
    const auto seen = server_.seen().back();
    EXPECT_EQ(seen.path, "/api") << c.name;
    // Compares the whole query string, and so the order as well: the endpoint's own parameter,
    // then the search words with "+" for the space, then the key.
    EXPECT_EQ(seen.query, c.query) << c.name;
    auto h = seen.headers.find("X-Api-Key");
    // An absent header reads as "", so a case with an empty `header` expects none to be sent.
    EXPECT_EQ(h == seen.headers.end() ? "" : h->second, c.header) << c.name;
  }
  {
    // With the variable unset the search still runs, just without a key parameter. The "&" in the
    // search words must arrive as %26 or it would split the parameter.
    testkit::ScopedEnv unset("TEST_SEARCH_KEY", nullptr);
    write_config("");
    EXPECT_EQ(search({{"query", "a&b"}}), ToolOutput::ok(three));
    EXPECT_EQ(server_.seen().back().query, "fixed=1&q=a%26b");
  }
  {
    // An empty variable counts as no key; otherwise the query would end in "&api_key=".
    testkit::ScopedEnv empty("TEST_SEARCH_KEY", "");
    EXPECT_EQ(search({{"query", "x"}}), ToolOutput::ok(three));
    EXPECT_EQ(server_.seen().back().query, "fixed=1&q=x");
  }
}

TEST_F(WebSearchLoopback, ResultsCountsAndErrors) {
  write_config("");
  // Numbering runs over the kept hits, 1 to 3, not over the six items. An empty title stays empty,
  // while a numeric one becomes "(no title)".
  EXPECT_EQ(search({{"query", "mixed"}}),
            ToolOutput::ok("1. A\n   https://a.test/\n\n2. (no title)\n   https://b.test/\n\n"
                           "3. \n   https://c.test/"));
  // The count limits kept hits, not items looked at: the first two items alone would give just A.
  EXPECT_EQ(search({{"query", "mixed"}, {"count", 2}}),
            ToolOutput::ok("1. A\n   https://a.test/\n\n2. (no title)\n   https://b.test/"));
  EXPECT_EQ(search({{"query", "none"}}), ToolOutput::ok("No results for \"none\"."));
  // Works out the number of hits from the newlines. A hit has one inside it and two before the
  // next hit, so n hits have 3n - 2; for 10 that is 28, and 28 / 3 + 1 = 10.
  auto hits = [&](json count) {
    json in{{"query", "many"}};
    if (!count.is_null()) in["count"] = count;
    const std::string out = search(in).content;
    return std::count(out.begin(), out.end(), '\n') / 3 + 1;
  };
  EXPECT_EQ(hits(0), 1);
  EXPECT_EQ(hits(500), 50);
  EXPECT_EQ(hits("3"), 10);
  EXPECT_EQ(hits(-1), 10);
  // 2.0 is a floating-point number in JSON, so it falls back to the default 10 although its value
  // is whole.
  EXPECT_EQ(hits(2.0), 10);
  EXPECT_EQ(hits(json()), 10);
  EXPECT_EQ(hits(7), 7);
  EXPECT_EQ(search({{"query", "flat"}}),
            ToolOutput::err("result_path 'data/items' is not an array"));
  EXPECT_EQ(search({{"query", "busy"}}),
            ToolOutput::err("search API returned 429 Too Many Requests: slow down"));
  EXPECT_EQ(search({{"query", "latin"}}),
            ToolOutput::err("search API returned 500 Internal Server Error: caf\u00e9"));
  auto garbage = search({{"query", "garbage"}});
  EXPECT_TRUE(garbage.is_error);
  // Compares just the prefix, because the rest is the parser's own message.
  EXPECT_TRUE(garbage.content.starts_with("invalid JSON response: ")) << garbage.content;
  EXPECT_EQ(search(json::object()), ToolOutput::err("tool error [input]: missing field 'query'"));

  // The result path with its leading "/" and without; errors show it as configured.
  write_config("", "/data/items");
  EXPECT_TRUE(search({{"query", "x"}}).content.starts_with("1. T1\n"));
  write_config("", "missing/path");
  EXPECT_EQ(search({{"query", "x"}}),
            ToolOutput::err("result_path 'missing/path' not found in response"));
}

TEST_F(WebSearchLoopback, RefusalsAndAClientErrorWithoutTheKey) {
  testkit::RefusedPort dead;
  // Puts the key into the URL of a request that cannot connect, so an error quoting that URL would
  // show it.
  write_config("api_key_param = \"key\"\n", "data/items", dead.port());
  auto failed = search({{"query", "x"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.content.starts_with("search request failed: ")) << failed.content;
  // Looks for the part before the "&", which is the same in the raw and the encoded key.
  EXPECT_EQ(failed.content.find("s3cr3t"), std::string::npos) << failed.content;

  write_config("");
  testkit::write_file(home_.path() / ".vesk/sandbox.toml",
                      "[[network_allow]]\nhost = \"other.test\"\n");
  // The failed request above may have looked the name up. From zero, the check below shows that
  // both policy refusals come before name resolution.
  lookups_ = 0;
  EXPECT_EQ(search({{"query", "x"}}),
            ToolOutput::err("network access denied for host 'search.test' (sandbox policy)"));
  // The inline table is never closed, so the policy cannot be parsed, and the search is refused
  // rather than let through.
  testkit::write_file(home_.path() / ".vesk/sandbox.toml", "network_allow = {\n");
  auto broken = search({{"query", "x"}});
  EXPECT_TRUE(broken.content.starts_with("sandbox policy ")) << broken.content;
  EXPECT_EQ(lookups_, 0);
  // Without this the next searches would stop at the broken policy and not reach the address and
  // URL checks.
  fs::remove(home_.path() / ".vesk/sandbox.toml");

  testkit::write_file(config_file(),
                      "endpoint = \"http://127.0.0.1:9/\"\napi_key_env = \"K\"\nquery_param = "
                      "\"q\"\nresult_path = \"r\"\ntitle_key = \"t\"\nurl_key = \"u\"\n");
  // Uses the system's address policy in place of the fixture's, which is what rejects the loopback
  // address.
  EXPECT_EQ(call_body({{"query", "x"}}, Net::system()),
            ToolOutput::err("egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1 "
                            "(SSRF/rebinding guard)"));
  testkit::write_file(config_file(),
                      "endpoint = \"no url\"\napi_key_env = \"K\"\nquery_param = "
                      "\"q\"\nresult_path = \"r\"\ntitle_key = \"t\"\nurl_key = \"u\"\n");
  EXPECT_TRUE(search({{"query", "x"}}).content.starts_with("invalid endpoint URL: "));
  const std::size_t served = server_.count();
  EXPECT_EQ(served, 0u);
}

// Tests parsing and key placement as plain functions, with no home or server. The path `p` need
// not exist, since it goes into error messages.
TEST(WebSearchConfig, FieldErrorsAndKeyPlacement) {
  const fs::path p = "/h/.vesk/tools/websearch.toml";
  const std::string base =
      "endpoint = \"e\"\napi_key_env = \"K\"\nquery_param = \"q\"\nresult_path = \"r\"\n"
      "title_key = \"t\"\nurl_key = \"u\"\n";
  auto ok = config::parse_config(base + "extra = 1\n", p);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->api_key_param, std::nullopt);
  // A repeated key makes the whole file invalid. The rfind from position 0 is a starts-with test.
  EXPECT_EQ(config::parse_config(base + "url_key = \"v\"\n", p)
                .error()
                .rfind("invalid " + p.string() + ": ", 0),
            0u);
  EXPECT_EQ(config::parse_config(base + "api_key_header = 3\n", p).error(),
            "invalid " + p.string() +
                ": invalid type: integer, expected a string for key `api_key_header` in struct "
                "WebSearchConfig");

  config::WebSearchConfig cfg = *ok;
  // Builds a new request each time, so nothing from the header case can carry over into the
  // parameter case.
  auto req = [&] { return config::SearchRequest{*http::Url::parse("http://h.test/s?q=x"), {}}; };
  cfg.api_key_header = "X-K";
  auto header = config::apply_api_key(req(), cfg, "k 1");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->url.text(), "http://h.test/s?q=x");
  EXPECT_EQ(header->headers, (http::Headers{{"X-K", "k 1"}}));
  // The header option is still set here, so the empty header list shows that the parameter wins.
  // The space in the key becomes "+" in the URL.
  cfg.api_key_param = "p";
  auto param = config::apply_api_key(req(), cfg, "k 1");
  EXPECT_EQ(param->url.text(), "http://h.test/s?q=x&p=k+1");
  EXPECT_TRUE(param->headers.empty());
}

TEST(WebSearchTool, InterfaceAnswers) {
  auto tool = factory();
  EXPECT_EQ(tool->name(), "web_search");
  EXPECT_EQ(tool->description(),
            "Search the web using the HTTP provider configured in ~/.vesk/tools/websearch.toml. "
            "Returns result titles and URLs.");
  EXPECT_EQ(tool->search_hint(), "search the web via configured HTTP provider");
  // Compares parsed JSON, so spacing and key order in the literal do not matter.
  EXPECT_EQ(tool->input_schema(), json::parse(R"({"type":"object","properties":{
              "query":{"type":"string","description":"Search query."},
              "count":{"type":"integer","description":"Max results to return (default 10, max 50)."}},
              "required":["query"]})"));
  EXPECT_TRUE(tool->is_concurrency_safe());
  EXPECT_FALSE(tool->should_defer());
  EXPECT_FALSE(tool->requires_user_interaction());
  EXPECT_TRUE(tool->check_permissions(json::object()).is_allow());
  EXPECT_NE(Registry().find_exact("web_search"), nullptr);
}

}  // namespace
}  // namespace vesk::tool::web_search
