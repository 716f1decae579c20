// The command tree, run as the real binary.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include "version.h"

namespace {

using testutil::RunProcess;

class Cli : public ::testing::Test {
 protected:
  // Puts the binary in front of the arguments and points HOME at the test's own directory, so each
  // test starts without a config file.
  testutil::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::KorvalenBinary());
    // An empty sysroot: nobody at the console, so HOME decides.
    return RunProcess(args, {"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + home_.Join("root")});
  }
  std::string ConfigPath() { return home_.Join(".korvalen/config.json"); }
  testutil::TempDir home_;
};

TEST_F(Cli, VersionAndHelp) {
  auto v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "korvalen version " KORVALEN_VERSION "\n");
  EXPECT_EQ(Run({"-v"}).out, "korvalen version " KORVALEN_VERSION "\n");

  auto help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("watch"), std::string::npos);
  EXPECT_NE(help.out.find("uninstall-service"), std::string::npos);
  // The sensor command is hidden: it runs, but neither form of the general help may mention it.
  EXPECT_EQ(help.out.find("sensor"), std::string::npos);
  EXPECT_EQ(Run({"help"}).out.find("sensor"), std::string::npos);
  EXPECT_NE(Run({"help", "calibrate"}).out.find("Use --apply to write"), std::string::npos);
}

// `help` with no topic describes the program, not itself; with a topic, that command.
TEST_F(Cli, HelpCommandDescribesTheSameAsTheHelpFlag) {
  struct Case {
    std::vector<std::string> help, flag;
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "watch"}, {"watch", "--help"}},
      {{"help", "config"}, {"config", "--help"}},
      {{"help", "control"}, {"control", "--help"}},
  };
  // The two outputs are compared whole, so any difference in wording or layout between the help
  // command and the flag fails.
  for (const auto& c : cases) {
    auto help = Run(c.help);
    EXPECT_EQ(help.status, 0) << c.help.back();
    EXPECT_EQ(help.out, Run(c.flag).out) << c.help.back();
  }
  // This text would appear if a bare help printed the help command's own page in place of the
  // program's.
  EXPECT_EQ(Run({"help"}).out.find("Help about any command\nUsage:"), std::string::npos);
}

#ifndef __APPLE__
// The linux build describes itself in its own terms, and never in a Mac's.
TEST_F(Cli, LinuxHelpNamesSystemdAndLaptops) {
  auto help = Run({"--help"});
  EXPECT_TRUE(help.out.starts_with("Motion-sensing theft guard for laptops\n")) << help.out;
  EXPECT_NE(help.out.find("Install and enable the systemd service"), std::string::npos);
  EXPECT_NE(help.out.find("Disable and remove the systemd service"), std::string::npos);
  // Searches the whole general help, so a word from the other platform fails wherever it stands.
  for (const char* mac : {"Mac", "launchd", "Apple"}) {
    EXPECT_EQ(help.out.find(mac), std::string::npos) << mac;
  }
}
#endif

TEST_F(Cli, ConfigInitThenShow) {
  auto init = Run({"config", "init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Config created at " + ConfigPath() + "\n");
  auto show = Run({"config", "show"});
  ASSERT_EQ(show.status, 0);
  EXPECT_EQ(show.out, testutil::ReadFile(ConfigPath()));
  // With the check above, this ties three texts together byte for byte: what show prints, what
  // init wrote and the stored default.
  EXPECT_EQ(show.out, testutil::ReadFile(std::string(KORVALEN_TEST_DATA) + "/default_config.json"));

  // A second init must refuse and not overwrite the file. The message goes to stderr and stdout
  // stays empty.
  auto again = Run({"config", "init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.out.empty());
  EXPECT_TRUE(again.err.starts_with("Error: config already exists at " + ConfigPath() +
                                    "; delete it first to reinitialize\n"))
      << again.err;
  EXPECT_NE(again.err.find("Usage:"), std::string::npos);  // init shows its usage page
}

TEST_F(Cli, ConfigShowPrintsTheLoadedRecord) {
  // The file says 5 and show prints 100, so the output is the record after loading has adjusted
  // it, not the bytes of the file.
  testutil::WriteFile(ConfigPath(), R"({"cooldown_ms": 5})");
  auto show = Run({"config", "show"});
  ASSERT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("\"cooldown_ms\": 100,"), std::string::npos);

  // A string where a number belongs is not adjusted like the 5 above. Loading fails and the
  // message names the field and both types.
  testutil::WriteFile(ConfigPath(), R"({"cooldown_ms": "fast"})");
  auto bad = Run({"config", "show"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(
      bad.err.starts_with("Error: json: cannot unmarshal string into Go struct field "
                          "Config.cooldown_ms of type int64\n"))
      << bad.err;
}

TEST_F(Cli, ErrorsExitOneAndQuietCommandsSkipUsage) {
  auto control = Run({"control"});
  EXPECT_EQ(control.status, 1);
  // Comparing all of stderr proves that no usage page follows the error, unlike after a failed
  // config init.
  EXPECT_EQ(control.err, "Error: accepts 1 arg(s), received 0\n");
  auto unknown = Run({"watch", "--bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: ")) << unknown.err;
  EXPECT_EQ(Run({"no-such-command"}).status, 1);
}

TEST_F(Cli, CompletionScriptsLoad) {
  auto bash = Run({"completion", "bash"});
  ASSERT_EQ(bash.status, 0);
  testutil::WriteFile(home_.Join("k.bash"), bash.out);
  // In bash, complete -p prints the completion registered for a command and fails if there is
  // none, so status 0 shows that sourcing the script registered one.
  auto loaded =
      RunProcess({"bash", "-c", "source " + home_.Join("k.bash") + " && complete -p korvalen"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("_korvalen"), std::string::npos);
  // Completing "korvalen config s" offers "show" and "sounds".
  auto words = RunProcess(
      {"bash", "-c",
       "source " + home_.Join("k.bash") +
           " && COMP_WORDS=(korvalen config s) COMP_CWORD=2 && _korvalen && echo ${COMPREPLY[@]}"});
  // COMP_CWORD counts from 0, so 2 selects the "s". Setting the variables and calling _korvalen by
  // hand does what bash does on Tab, without an interactive shell, and echo joins the answers with
  // single spaces.
  EXPECT_EQ(words.out, "show sounds\n");
  EXPECT_EQ(Run({"completion", "bash"}).out.find("sensor"), std::string::npos);
  // These scripts are only searched for a command name, not loaded, so the test runs without
  // either shell installed.
  for (const char* shell : {"zsh", "fish"}) {
    auto s = Run({"completion", shell});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("watch"), std::string::npos);
  }
}

}  // namespace
