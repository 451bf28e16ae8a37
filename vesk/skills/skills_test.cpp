// Skill lookups and command skills: which command.toml files give a command skill, and how its
// program is run.
#include "vesk/skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;

TEST(Skills, FindPrefixAndBody) {
  testkit::TempHome home;
  testkit::write_file(home.path() / "a/SKILL.md", "---\nname: Alpha\n---\nbody");
  // The second entry's file does not exist: lookups work on the entries alone, and only read_body
  // touches the disk.
  const SkillRegistry reg({{"Alpha", "A", home.path() / "a/SKILL.md", std::nullopt},
                           {"alps", "B", home.path() / "missing/SKILL.md", "tool"}});
  EXPECT_EQ(reg.find("Alpha")->description, "A");
  EXPECT_EQ(reg.find("alpha"), nullptr);
  const auto m = reg.prefix_matches("AL");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->name, "Alpha");
  // A prefix longer than the name matches nothing.
  EXPECT_TRUE(reg.prefix_matches("alphab").empty());
  EXPECT_EQ(SkillRegistry::read_body(*reg.find("Alpha")), "---\nname: Alpha\n---\nbody");
  EXPECT_EQ(SkillRegistry::read_body(*reg.find("alps")), std::nullopt);
}

TEST(CommandSkill, LoadsOnlyARunInsideTheDirectoryAndRunsIt) {
  testkit::TempHome home;
  const fs::path dir = home.path() / "tool";
  // The script records its arguments in its working directory and exits with the first one, so a
  // test can choose the exit status.
  testkit::write_file(dir / "bin/go.sh",
                      "#!/bin/sh\necho \"$@\" > \"$PWD/args.txt\"\nexit ${1:-0}\n");
  ::chmod((dir / "bin/go.sh").c_str(), 0755);
  // "../tool/bin/go.sh" leads back to the very same script but is refused, because the path steps
  // out of the directory. The program must also exist.
  const std::pair<const char*, bool> files[] = {
      {"run = \"bin/go.sh\"\n", true},
      {"run = \"/bin/true\"\n", false},
      {"run = \"../tool/bin/go.sh\"\n", false},
      {"run = \"bin/none.sh\"\n", false},
      {"run = [\n", false},
      {"name = \"x\"\n", false},
  };
  for (auto [text, ok] : files) {
    testkit::write_file(dir / "command.toml", text);
    EXPECT_EQ(command_skill::load_from_skill_dir(dir, "fallback").has_value(), ok) << text;
  }
  EXPECT_FALSE(command_skill::load_from_skill_dir(home.path() / "nowhere", "f"));
  testkit::write_file(dir / "command.toml", "run = \"bin/go.sh\"\nargs_passthrough = true\n");
  auto cs = command_skill::load_from_skill_dir(dir, "fallback");
  ASSERT_TRUE(cs);
  // This command.toml gives neither name nor description, so the directory's name and the caller's
  // fallback stand in.
  EXPECT_EQ(cs->name, "tool");
  EXPECT_EQ(cs->description, "fallback");
  // "0 two" must arrive as two arguments: as one word it would make the script's exit fail.
  EXPECT_TRUE(command_skill::run(*cs, "0 two"));
  // Finding the file here shows that the program ran with the skill's directory as its working
  // directory.
  EXPECT_EQ(testkit::read_file(dir / "args.txt"), "0 two\n");
  auto failed = command_skill::run(*cs, "3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "command-skill 'tool' exited with exit status: 3");
}

}  // namespace
}  // namespace vesk::skills
