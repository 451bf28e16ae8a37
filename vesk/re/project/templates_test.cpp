#include "vesk/re/project/templates.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::re::project {
namespace {
namespace fs = std::filesystem;
using identity::Identity;
using identity::Value;
using templates::Segment;
using V = std::vector<std::string>;

const char* kMinimal = R"(
[root]
candidates = ["~/r"]
[stages]
order = ["a"]
default = "a"
promote = "a"
[template.games]
category_dir = "games"
segments = ["product"]
)";

TEST(ReTemplates, CompiledInDocument) {
  testkit::TempHome home;
  const auto t = template_load::load();
  EXPECT_EQ(t.root.candidates,
            (V{"$DRIVE/AppData/Data/.claude/projects-reversing", "~/.claude/projects-reversing"}));
  EXPECT_EQ(t.stages.order, (V{"1-original", "2-test", "3-final"}));
  EXPECT_EQ(t.stages.default_, "2-test");
  EXPECT_EQ(t.stages.promote, "3-final");
  EXPECT_EQ(t.areas.arch_names,
            (V{"diary", "docs", "plans", "scripts", "sbs", "xref-kg", "vault"}));
  EXPECT_EQ(t.areas.format_names, (V{"artifacts", "Documentation"}));
  EXPECT_EQ(t.areas.names, V{});
  ASSERT_EQ(t.template_.size(), 3u);
  const auto& ap = t.template_.at("audio-plugins");
  EXPECT_EQ(ap.category_dir, "audio-plugins");
  EXPECT_EQ(ap.segments, (V{"vendor", "product", "version", "platform", "arch", "format"}));
  EXPECT_EQ(ap.version_format, "strip_dots");
  const auto& daw = t.template_.at("daw");
  EXPECT_EQ(daw.segments, (V{"vendor", "product", "version", "platform", "subtarget"}));
  EXPECT_EQ(daw.version_format, "keep");
  const auto& apps = t.template_.at("apps");
  EXPECT_EQ(apps.segments, (V{"vendor", "product", "version", "platform", "arch"}));
  EXPECT_EQ(apps.version_format, "keep");
  // With no home directory at all the same document applies.
  testkit::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(template_load::load().template_.size(), 3u);
}

TEST(ReTemplates, StrictReading) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const std::string stages = "[stages]\norder=[\"a\"]\ndefault=\"a\"\npromote=\"a\"\n";
  const std::string root = "[root]\ncandidates=[\"x\"]\n";
  const std::string tmpl = "[template.t]\ncategory_dir=\"t\"\nsegments=[\"product\"]\n";
  const std::vector<Case> cases = {
      {"minimal", kMinimal, true},
      {"no template at all is invalid", root + stages, false},
      {"an empty template table", root + stages + "[template]\n", true},
      {"no [stages]", root + tmpl, false},
      {"no [root]", stages + tmpl, false},
      {"no candidates", "[root]\n" + stages + tmpl, false},
      {"no promote", root + "[stages]\norder=[]\ndefault=\"a\"\n" + tmpl, false},
      {"candidates a string", "[root]\ncandidates=\"x\"\n" + stages + tmpl, false},
      {"a number in an array", "[root]\ncandidates=[\"x\", 3]\n" + stages + tmpl, false},
      {"default a number", root + "[stages]\norder=[]\ndefault=1\npromote=\"a\"\n" + tmpl, false},
      {"root not a table", "root = 3\n" + stages + tmpl, false},
      {"a template not a table", root + stages + "[template]\nt = \"x\"\n", false},
      {"a template without segments", root + stages + "[template.t]\ncategory_dir=\"t\"\n", false},
      {"version_format a number", root + stages + tmpl + "version_format = 1\n", false},
      {"areas a string", "areas = \"x\"\n" + root + stages + tmpl, false},
      {"areas names wrong", root + stages + "[areas]\nnames = [1]\n" + tmpl, false},
      {"unknown keys ignored",
       root + "colour = 7\n" + stages + "extra = [1, 2]\n" + tmpl +
           "other = {a = 1}\n[more]\nx = 1\n",
       true},
      {"inline tables",
       "root = {candidates = [\"x\"]}\nstages = {order = [], default = \"a\", promote = \"b\"}\n"
       "template = {t = {category_dir = \"t\", segments = []}}\n",
       true},
      {"not TOML", "[root\ncandidates = [", false},
  };
  for (const Case& c : cases) {
    auto r = template_load::read(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.what << (r ? "" : ": " + r.error());
  }
  auto inline_doc = template_load::read(cases[17].text);
  ASSERT_TRUE(inline_doc);
  EXPECT_EQ(inline_doc->stages.promote, "b");
  EXPECT_EQ(inline_doc->template_.at("t").version_format, "");
  EXPECT_EQ(inline_doc->areas.arch_names, V{});
}

TEST(ReTemplates, UserCopyReplacesTheDocumentWholeOrIsIgnored) {
  testkit::TempHome home;
  const fs::path user = home.path() / ".vesk/re-project-templates.toml";
  // Valid: games is the only category, and there are no areas.
  testkit::write_file(user, kMinimal);
  auto t = template_load::load();
  EXPECT_EQ(t.root.candidates, V{"~/r"});
  ASSERT_EQ(t.template_.size(), 1u);
  EXPECT_TRUE(t.template_.contains("games"));
  EXPECT_EQ(t.areas.arch_names, V{});
  EXPECT_EQ(t.areas.format_names, V{});
  // Broken in each way: the compiled-in document applies, whole.
  const std::string without_stages =
      "[root]\ncandidates=[\"~/r\"]\n[template.games]\n"
      "category_dir=\"g\"\nsegments=[]\n";
  for (const std::string& text :
       {without_stages, std::string("[root"), std::string("[root]\ncandidates=[\"\xff\"]\n")}) {
    testkit::write_file(user, text);
    t = template_load::load();
    EXPECT_EQ(t.template_.size(), 3u);
    EXPECT_EQ(t.stages.order, (V{"1-original", "2-test", "3-final"}));
    EXPECT_EQ(t.root.candidates.size(), 2u);
  }
}

TEST(ReTemplates, VersionFormats) {
  EXPECT_EQ(resolve::format_version("1.1.0", "strip_dots"), "110");
  EXPECT_EQ(resolve::format_version("1.1.0-beta.2", "strip_dots"), "110-beta2");
  EXPECT_EQ(resolve::format_version("26.1.3.5336", "keep"), "26.1.3.5336");
  for (const char* other : {"", "STRIP_DOTS", " strip_dots", "strip_dots "})
    EXPECT_EQ(resolve::format_version("1.1.0", other), "1.1.0") << other;
}

templates::Template plugin_template() {
  return {"audio-plugins",
          {"vendor", "product", "version", "platform", "arch", "format"},
          "strip_dots"};
}

TEST(ReTemplates, ResolveAndRender) {
  Identity id;
  id.vendor = Value::found("Acme");
  id.version = Value::found("1.1.0");
  id.platform = Value::found("mac");
  auto segs = resolve::resolve(id, plugin_template(), "arm");
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0], (Segment{"vendor", "Acme", true}));
  EXPECT_EQ(segs[1], (Segment{"product", "", false}));
  EXPECT_EQ(segs[2], (Segment{"version", "110", true}));
  EXPECT_EQ(segs[4], (Segment{"arch", "arm", true}));
  EXPECT_EQ(segs[5], (Segment{"format", "", false}));
  EXPECT_EQ(resolve::render_tail(segs), "Acme/\u2039product\u203a/110/mac/arm/\u2039format\u203a");
  // Without an imposed architecture the identity's own value stays; an undetected version is
  // not formatted; a name the identity does not know is blank.
  id.arch = Value{"x", false};
  id.version = Value{"1.2", false};
  templates::Template t{"c", {"arch", "version", "category"}, "strip_dots"};
  segs = resolve::resolve(id, t, "");
  EXPECT_EQ(segs[0], (Segment{"arch", "x", false}));
  EXPECT_EQ(segs[1], (Segment{"version", "1.2", false}));
  EXPECT_EQ(segs[2], (Segment{"category", "", false}));
  EXPECT_EQ(resolve::render_tail(segs),
            "\u2039arch\u203a/\u2039version\u203a/\u2039category\u203a");
  EXPECT_EQ(resolve::render_tail({}), "");
}

TEST(ReTemplates, ConcretePath) {
  const fs::path root = "/r";
  auto seg = [](std::string name, std::string value, bool detected = true) {
    return Segment{std::move(name), std::move(value), detected};
  };
  const std::vector<Segment> full = {seg("vendor", "acme"), seg("product", "Foo"),
                                     seg("version", "110"), seg("platform", "mac"),
                                     seg("arch", "intel"),  seg("format", "AU")};
  auto p = resolve_concrete::concrete_path(root, "audio-plugins", full, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder, "/r/audio-plugins/acme/Foo/110/mac/intel/AU");
  EXPECT_TRUE(p->has_format);

  auto no_format = full;
  no_format[5] = seg("format", "", false);
  p = resolve_concrete::concrete_path(root, "audio-plugins", no_format, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder, "/r/audio-plugins/acme/Foo/110/mac/intel");
  EXPECT_FALSE(p->has_format);

  // Overrides win, exactly as written; an empty one leaves its level out.
  p = resolve_concrete::concrete_path(root, "audio-plugins", full,
                                      {{"version", "1.1.0"}, {"format", ""}, {"vendor", ""}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder, "/r/audio-plugins/Foo/1.1.0/mac/intel");
  EXPECT_FALSE(p->has_format);

  auto blanks = full;
  blanks[0] = seg("vendor", "", false);
  blanks[2] = seg("version", "", true);
  auto b = resolve_concrete::concrete_path(root, "audio-plugins", blanks, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), (V{"vendor", "version"}));

  // Texts that are not exactly one folder count as none.
  for (const char* bad : {"..", ".", "a/b", "a\\b", "/abs"}) {
    auto with_bad = full;
    with_bad[1] = seg("product", bad);
    b = resolve_concrete::concrete_path(root, "audio-plugins", with_bad, {});
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), V{"product"});
    p = resolve_concrete::concrete_path(root, "audio-plugins", full, {{"format", bad}});
    ASSERT_TRUE(p) << bad;
    EXPECT_FALSE(p->has_format) << bad;
  }
  // A name repeated in the template is reported once per occurrence.
  b = resolve_concrete::concrete_path(root, "x", {seg("v", "", false), seg("v", "", false)}, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), (V{"v", "v"}));

  p = resolve_concrete::concrete_path(root, "daw", {}, {{"vendor", "x"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder, "/r/daw");
  EXPECT_FALSE(p->has_format);
}

}  // namespace
}  // namespace vesk::re::project
