// Command-line parser: the accepted forms, the two errors and the subcommand parsers.
#include "vesk/cli/cli.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk {
namespace {

using Args = std::vector<std::string>;

Result<Cli> parse(Args args) {
  args.insert(args.begin(), "vesk");
  return Cli::parse(args);
}

struct ErrorCase {
  Args args;
  std::string message;
};

class CliErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CliErrorTest, FailsWithExactText) {
  const auto r = parse(GetParam().args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
  EXPECT_EQ(r.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, CliErrorTest,
    ::testing::Values(ErrorCase{{"--model"}, "missing value for --model"},
                      ErrorCase{{"-m"}, "missing value for -m"},
                      ErrorCase{{"-p"}, "missing value for -p"},
                      ErrorCase{{"--provider"}, "missing value for --provider"},
                      ErrorCase{{"--json", "--rounds"}, "missing value for --rounds"},
                      ErrorCase{{"--model=x"}, "unknown argument: --model=x"},
                      ErrorCase{{"-hV"}, "unknown argument: -hV"},
                      ErrorCase{{"-"}, "unknown argument: -"},
                      ErrorCase{{"--", "hi"}, "unknown argument: --"},
                      ErrorCase{{"--Help"}, "unknown argument: --Help"},
                      // An unknown option after a prompt word is still an error...
                      ErrorCase{{"fix", "--verbose"}, "unknown argument: --verbose"},
                      // ...and so is one after a subcommand that lets parsing go on.
                      ErrorCase{{"models", "--all"}, "unknown argument: --all"},
                      // `serve` reads its own options and names one it does not know.
                      ErrorCase{{"serve", "--stdio", "--other"}, "unknown argument: --other"},
                      ErrorCase{{"serve", "--port", "9000", "-x"}, "unknown argument: -x"},
                      ErrorCase{{"serve", "--Help"}, "unknown argument: --Help"}));

struct OkCase {
  const char* name;
  Args args;
  std::function<void(const Cli&)> check;
};

class CliOkTest : public ::testing::TestWithParam<OkCase> {};

TEST_P(CliOkTest, Parses) {
  const auto r = parse(GetParam().args);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  GetParam().check(*r);
}

using Strings = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Parse, CliOkTest,
    ::testing::Values(
        OkCase{"Empty", {},
               [](const Cli& c) {
                 EXPECT_FALSE(c.prompt);
                 EXPECT_FALSE(c.help);
                 EXPECT_FALSE(c.serve);
               }},
        OkCase{"ValueTakesNextWhateverItIs", {"--model", "--json"},
               [](const Cli& c) {
                 EXPECT_EQ(c.model, "--json");
                 EXPECT_FALSE(c.json);
               }},
        OkCase{"RepeatedOptionReplaces", {"-p", "a", "--provider", "b", "-C", "/w"},
               [](const Cli& c) {
                 EXPECT_EQ(c.provider, "b");
                 EXPECT_EQ(c.workdir, std::filesystem::path("/w"));
               }},
        OkCase{"FlagsAndShortForms", {"-h", "-V", "--print-config", "--auto-route", "--mlx-tarvo",
                                      "--orchestrator", "--doctor", "--pm", "auto"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.help && c.version && c.print_config && c.auto_route &&
                             c.mlx_tarvo && c.orchestrator && c.doctor);
                 EXPECT_EQ(c.permission_mode, "auto");
               }},
        OkCase{"BareWordsBecomePrompt", {"explain", "the", "parser"},
               [](const Cli& c) { EXPECT_EQ(c.prompt, "explain the parser"); }},
        OkCase{"PromptOptionDropsBareWords", {"--prompt", "hi", "explain", "the", "parser"},
               [](const Cli& c) { EXPECT_EQ(c.prompt, "hi"); }},
        OkCase{"OnlyFirstBareWordIsSubcommand", {"hello", "models"},
               [](const Cli& c) {
                 EXPECT_EQ(c.prompt, "hello models");
                 EXPECT_FALSE(c.models);
               }},
        OkCase{"OptionBeforeSubcommand", {"--json", "models"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.json);
                 EXPECT_TRUE(c.models);
                 EXPECT_FALSE(c.prompt);
               }},
        OkCase{"SubcommandThatGoesOnAllowsAnother", {"models", "switch", "x", "y"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.models);
                 EXPECT_EQ(c.switch_to, "x y");
               }},
        OkCase{"SwitchAloneIsEmpty", {"switch"}, [](const Cli& c) { EXPECT_EQ(c.switch_to, ""); }},
        OkCase{"AutoRouteWordTakesRest", {"auto-route", "--dry-run"},
               [](const Cli& c) {
                 EXPECT_EQ(c.auto_route_arg, "--dry-run");
                 EXPECT_FALSE(c.auto_route);
               }},
        OkCase{"RunAutoKeepsDashWordsInPrompt", {"run", "--auto", "--verbose", "fix", "it"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.run_auto);
                 EXPECT_EQ(c.prompt, "--verbose fix it");
               }},
        OkCase{"RunPlainIsOneShot", {"run", "fix", "it"},
               [](const Cli& c) {
                 EXPECT_FALSE(c.run_auto);
                 EXPECT_EQ(c.prompt, "fix it");
               }},
        OkCase{"RunTask", {"run", "--task", "t.md", "--task"},
               [](const Cli& c) {
                 EXPECT_EQ(c.task_file, std::filesystem::path("t.md"));
                 EXPECT_FALSE(c.prompt);
               }},
        OkCase{"ServePortOutOfRange", {"serve", "--port", "70000"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.serve);
                 EXPECT_FALSE(c.serve_port);
               }},
        OkCase{"ServePortNotNumber", {"serve", "--port", "x"},
               [](const Cli& c) { EXPECT_FALSE(c.serve_port); }},
        OkCase{"ServeBadLastPortClearsGood", {"serve", "--port", "9000", "--port", "x"},
               [](const Cli& c) { EXPECT_FALSE(c.serve_port); }},
        OkCase{"ServePortPlusAndStdio", {"serve", "--stdio", "--port", "+9000", "other"},
               [](const Cli& c) {
                 EXPECT_EQ(c.serve_port, 9000);
                 EXPECT_TRUE(c.serve_stdio);
                 EXPECT_FALSE(c.serve_help);
                 EXPECT_FALSE(c.prompt);
               }},
        OkCase{"ServeHelpEitherForm", {"serve", "--port", "9000", "-h"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.serve && c.serve_help);
                 EXPECT_FALSE(c.help);
               }},
        OkCase{"ServeLongHelp", {"serve", "--help", "--stdio"},
               [](const Cli& c) { EXPECT_TRUE(c.serve_help && c.serve_stdio); }},
        OkCase{"ServePortTakesADashValue", {"serve", "--port", "-5"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.serve);
                 EXPECT_FALSE(c.serve_port);
               }},
        OkCase{"ServePortEdges", {"serve", "--port", "65535", "--port"},
               [](const Cli& c) { EXPECT_EQ(c.serve_port, 65535); }},
        OkCase{"RemoteTakesNextEvenDash", {"remote", "--json"},
               [](const Cli& c) {
                 EXPECT_EQ(c.remote_cmd, "--json");
                 EXPECT_FALSE(c.json);
               }},
        OkCase{"RemoteThenOptions", {"remote", "start", "--json"},
               [](const Cli& c) {
                 EXPECT_EQ(c.remote_cmd, "start");
                 EXPECT_TRUE(c.json);
               }},
        OkCase{"RemoteDefault", {"remote"}, [](const Cli& c) { EXPECT_EQ(c.remote_cmd, "status"); }},
        OkCase{"ExportLastIdWins", {"export", "a", "b", "--zip", "--pdf", "--out", "o.pdf"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.export_);
                 EXPECT_TRUE(c.export_pdf);
                 EXPECT_EQ(c.export_id, "b");
                 EXPECT_EQ(c.export_out, "o.pdf");
               }},
        OkCase{"ExportEmptyId", {"export", "a", ""},
               [](const Cli& c) { EXPECT_EQ(c.export_id, ""); }},
        OkCase{"RoundsBadLastClearsGood", {"--rounds", "5", "--rounds", "x"},
               [](const Cli& c) { EXPECT_FALSE(c.rounds); }},
        OkCase{"RoundsPlus", {"--rounds", "+7"}, [](const Cli& c) { EXPECT_EQ(c.rounds, 7u); }},
        OkCase{"RoundsRejects", {"--rounds", "18446744073709551616"},
               [](const Cli& c) { EXPECT_FALSE(c.rounds); }},
        OkCase{"RoundsMax", {"--rounds", "18446744073709551615"},
               [](const Cli& c) { EXPECT_EQ(c.rounds, 18446744073709551615ull); }},
        OkCase{"RoundsEmptyAndSigns", {"--rounds", "+", "--arena", "p", "--context", "q"},
               [](const Cli& c) {
                 EXPECT_FALSE(c.rounds);
                 EXPECT_EQ(c.arena, "p");
                 EXPECT_EQ(c.context, "q");
               }},
        OkCase{"DefaultsOfWordSubcommands", {"train"},
               [](const Cli& c) {
                 EXPECT_EQ(c.train_cmd, "status");
                 EXPECT_TRUE(c.train_args.empty());
               }},
        OkCase{"AgentConsumesEverything", {"agent", "spawn", "--prompt", "x", "--bogus"},
               [](const Cli& c) {
                 EXPECT_EQ(c.agent_cmd, "spawn");
                 EXPECT_EQ(c.agent_args, (Strings{"--prompt", "x", "--bogus"}));
                 EXPECT_FALSE(c.prompt);
               }},
        OkCase{"OtherWordDefaults", {"re"},
               [](const Cli& c) { EXPECT_EQ(c.re_cmd, "info"); }},
        OkCase{"CatalogDefault", {"catalog"},
               [](const Cli& c) { EXPECT_EQ(c.catalog_cmd, "probe"); }},
        OkCase{"RaziduvoArgs", {"raziduvo", "tune", "m", "-x"},
               [](const Cli& c) {
                 EXPECT_EQ(c.raziduvo_cmd, "tune");
                 EXPECT_EQ(c.raziduvo_args, (Strings{"m", "-x"}));
               }},
        OkCase{"DovkAndDesktopPresentWhenEmpty", {"dovk"},
               [](const Cli& c) {
                 ASSERT_TRUE(c.dovk_args);
                 EXPECT_TRUE(c.dovk_args->empty());
                 EXPECT_FALSE(c.desktop_args);
               }},
        OkCase{"DevTakesRest", {"dev", "--help"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.dev);
                 EXPECT_FALSE(c.help);
                 EXPECT_EQ(c.dev_args, (Strings{"--help"}));
               }},
        OkCase{"VersionDoctorTargetsWords", {"version", "doctor", "targets", "hi"},
               [](const Cli& c) {
                 EXPECT_TRUE(c.version && c.doctor && c.targets);
                 EXPECT_EQ(c.prompt, "hi");
               }},
        OkCase{"SubcommandWordsAreCaseSensitive", {"Models"},
               [](const Cli& c) {
                 EXPECT_FALSE(c.models);
                 EXPECT_EQ(c.prompt, "Models");
               }},
        OkCase{"InvalidUtf8Replaced", {"a\xff" "b", "\xe2\x82"},
               [](const Cli& c) { EXPECT_EQ(c.prompt, "a\xEF\xBF\xBD" "b \xEF\xBF\xBD"); }},
        OkCase{"InvalidUtf8InValue", {"--model", "m\xc3"},
               [](const Cli& c) { EXPECT_EQ(c.model, "m\xEF\xBF\xBD"); }}),
    [](const ::testing::TestParamInfo<OkCase>& info) { return std::string(info.param.name); });

TEST(CliParse, SkipsProgramNameAndAcceptsArgv) {
  const char* argv[] = {"--help", "--version", nullptr};
  const auto r = Cli::parse(2, argv);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->help);  // the first argument is the program's name
  EXPECT_TRUE(r->version);
}

}  // namespace
}  // namespace vesk
