// The manual page's roff, and the page and completion scripts the build installs held
// against the command tree that --help shows.
#include "cli/manpage.h"

#include <unistd.h>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "service/systemd.h"
#include "support/regex.h"
#include "support/test_util.h"

namespace {

using testutil::RunProcess;

// A final newline adds no empty last line, while blank lines inside the text are kept as empty
// strings.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The page as a reader sees the words: the escapes this generator writes undone.
std::string Plain(std::string page) {
  // Each escape is replaced until none is left, searching from the start of the page every time.
  // This ends because every replacement is shorter than its escape. For example, a\eb\-c first
  // becomes a\eb-c and then a\b-c.
  for (auto [from, to] : {std::pair{"\\-", "-"},
                          {"\\e", "\\"},
                          {"\\(aq", "'"},
                          {"\\(dq", "\""},
                          {"\\(ti", "~"},
                          {"\\(ha", "^"},
                          {"\\(ga", "`"},
                          {"\\&", ""},
                          {"\\fB", ""},
                          {"\\fI", ""},
                          {"\\fR", ""}}) {
    for (size_t at; (at = page.find(from)) != std::string::npos;)
      page.replace(at, strlen(from), to);
  }
  return page;
}

// Whether `tool` runs here; the roff checkers are not build dependencies.
bool Have(const std::string& tool) {
  // Goes through sh because command is a shell builtin and not a program to start directly.
  return RunProcess({"sh", "-c", "command -v " + tool}).status == 0;
}

// Passes a page only if the checkers found here have nothing to say; a checker that is not
// installed is skipped. With -z groff formats without printing the page, so its stderr holds just
// the warnings that -ww turns on.
void ExpectLintClean(const std::string& page) {
  testutil::TempDir dir;
  std::string path = dir.Join("korvalen.1");
  testutil::WriteFile(path, page);
  if (Have("groff")) {
    auto r = RunProcess({"groff", "-ww", "-z", "-man", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  if (Have("mandoc")) {
    // The output streams are joined so that a message counts whichever one it arrives on.
    auto r = RunProcess({"mandoc", "-T", "lint", "-W", "warning", path});
    EXPECT_EQ(r.out + r.err, "");
  }
}

// A tree whose texts hold what roff could misread: lines starting with a dot or an apostrophe, a
// blank line, backslashes, quotes and dashes. The strings expected in the next test are built from
// these, so change both together.
cli::CompletionCommand TrickyTree() {
  cli::CompletionCommand root{"korvalen", "Guard for Apple-silicon laptops", {}, {}};
  root.flags = {{"help", "help for korvalen", false, "h"},
                {"version", "version for korvalen", false, "v"}};
  cli::CompletionCommand cmd{"test-alert", ".starts like a request", {}, {}};
  cmd.long_help =
      ".dot line\n'quote line\n\nback\\slash ~ ^ `x` \"q\"\n  korvalen test-alert --data '{}'";
  cmd.flags = {{"help", "help for test-alert", false, "h"},
               {"sound-file", "'file, or use --apply", true, "", "TEXT", "a\\b-c"}};
  cmd.positionals = {{"command", "what to run", true, "", "TEXT", "", true}};
  root.children.push_back(cmd);
  return root;
}

TEST(ManPage, EscapesTextSoNoLineBecomesARequest) {
  std::string page = cli::ManPage(TrickyTree(), "9.9.9", "2025-01-02");
  // The requests the generator may write itself, the last one being the roff comment. A line
  // starting with an apostrophe can never match, since the pattern demands a dot.
  const std::string request(R"(^\.(TH|SH|SS|PP|TP|B|BI|BR|I|RS|RE|nf|fi|sp|br|\\")( .*)?$)");
  for (const auto& line : SplitLines(page)) {
    // Roff takes a dot or an apostrophe in the first column as the start of a request, so text
    // must never leave one there.
    if (line.starts_with('.') || line.starts_with('\'')) {
      EXPECT_TRUE(testutil::RegexMatch(line, request)) << line;
    }
  }
  // Leading dots and apostrophes of text, typed characters groff would turn typographic.
  EXPECT_NE(page.find("\n\\&.starts like a request.\n"), std::string::npos);
  // The dot is shielded by a zero-width \&, the apostrophe by being written as \(aq, and the blank
  // line becomes .sp.
  EXPECT_NE(page.find("\n\\&.dot line\n\\(aqquote line\n.sp\n"), std::string::npos);
  EXPECT_NE(page.find("back\\eslash \\(ti \\(ha \\(gax\\(ga \\(dqq\\(dq"), std::string::npos);
  // Dashes of names, flags, values and examples are minus signs; a hyphenated word is not.
  EXPECT_NE(page.find(".SS \"korvalen test\\-alert\"\n"), std::string::npos);
  EXPECT_NE(page.find(".BI \"\\-\\-sound\\-file\" \" TEXT\"\n"), std::string::npos);
  // The default a\b-c is written a\eb\-c: the backslash becomes \e and the dash a minus sign.
  EXPECT_NE(page.find("\\(aqfile, or use \\-\\-apply (default: a\\eb\\-c)\n"), std::string::npos);
  EXPECT_NE(page.find("korvalen test\\-alert \\-\\-data \\(aq{}\\(aq\n"), std::string::npos);
  EXPECT_NE(page.find("Guard for Apple-silicon laptops"), std::string::npos);
  EXPECT_NE(page.find("\\fBkorvalen test\\-alert\\fR [\\fIoptions\\fR] [\\fIcommand\\fR...]\n"),
            std::string::npos);
  EXPECT_NE(page.find(".TH KORVALEN 1 \"2025-01-02\" \"korvalen 9.9.9\""), std::string::npos);
  // -h/--help is shown once for all commands, not in each.
  EXPECT_EQ(Plain(page).find("help for test-alert"), std::string::npos);
  ExpectLintClean(page);
}

TEST(ManPage, GenerateRejectsWhatItCannotWrite) {
  cli::CompletionCommand root{"korvalen", "x", {}, {}};
  // Each list must come back as an error, from no arguments at all to a unit whose program path is
  // relative. The printed list tells which one was accepted.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"manpage"}, {"unit", "relative/korvalen"}, {"page", "2025-01-01"}}) {
    EXPECT_FALSE(cli::RunGenerate(root, args).has_value()) << testing::PrintToString(args);
  }
}

#ifdef KORVALEN_INSTALL_FILES

// One command of the tree as --help shows it.
struct ShownCommand {
  // Empty for the program itself.
  std::string path;  // "config show"
  std::vector<std::string> children;
  // The default is empty when the help shows none.
  std::vector<std::pair<std::string, std::string>> flags;  // long name, default
};

// Walks the visible tree through `korvalen ... --help`.
void Walk(const std::string& path, std::vector<ShownCommand>& out) {
  // The path is split into separate arguments; an empty path adds none and so asks for the
  // program's own help.
  std::vector<std::string> argv{testutil::KorvalenBinary()};
  std::istringstream words(path);
  for (std::string w; words >> w;) argv.push_back(w);
  argv.push_back("--help");
  auto r = RunProcess(argv);
  // A failed ASSERT only leaves this call, not the test. The caller therefore wraps the walk in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(r.status, 0) << path;

  ShownCommand c{path, {}, {}};
  // Group 1 is the long name and group 2 the default, if shown. A line such as "  --name INT=5
  // text" gives name and 5. The short form before the comma is skipped.
  const std::string option(R"(^  (?:-\w,)?--([A-Za-z0-9-]+)(?: \w+(?:=(\S+))?)?\s.*)");
  // The name must stand right after two spaces, so a description continued on a more deeply
  // indented line is not taken for a command.
  const std::string subcommand(R"(^  (\S+)\s{2,}.*)");
  std::string section;
  for (const auto& line : SplitLines(r.out)) {
    // A line without indentation starts a new section. A blank line counts too and ends the
    // current one.
    if (!line.starts_with(' ')) {
      section = line;
      continue;
    }
    std::vector<std::string> m;
    if (section == "Options:" && testutil::RegexMatch(line, option, &m)) {
      // Help is left out here because the test adds --help once at the end of each word list; the
      // lists are expected without --version.
      if (m[1] != "help" && m[1] != "version") c.flags.emplace_back(m[1], m[2]);
    } else if (section == "Subcommands:" && testutil::RegexMatch(line, subcommand, &m)) {
      c.children.push_back(m[1]);
    }
  }
  // A command is stored before its children, so the program itself comes first in the result.
  out.push_back(c);
  for (const auto& child : c.children) Walk(path.empty() ? child : path + " " + child, out);
}

std::string Installed(const std::string& name) {
  return testutil::ReadFile(std::string(KORVALEN_INSTALL_FILES) + "/" + name);
}

// The subsection of `page` (plain text) about one command.
std::string Subsection(const std::string& page, const std::string& path) {
  // The closing quote and newline belong to the search, so looking for "config" cannot stop at
  // "config show".
  std::string head = ".SS \"korvalen " + path + "\"\n";
  size_t start = page.find(head);
  if (start == std::string::npos) return "";
  // The search starts behind this heading and ends at the next .SS or .SH line; the last
  // subsection runs to the end of the page.
  size_t end = page.find("\n.S", start + head.size());
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(InstalledFiles, PageAndCompletionsCoverEveryVisibleCommand) {
  std::vector<ShownCommand> tree;
  ASSERT_NO_FATAL_FAILURE(Walk("", tree));
  // Guards against a change in the help's layout: if the patterns stopped matching, the tree would
  // shrink and the loops below would pass with almost nothing to check.
  ASSERT_GT(tree.size(), 10u);
  // The raw page is kept for the checkers, while names are looked up in the plain one, where
  // dashes are not escaped.
  const std::string raw_page = Installed("korvalen.1");
  const std::string page = Plain(raw_page);
  const std::string bash = Installed("korvalen.bash");
  const std::string zsh = Installed("_korvalen");
  const std::string fish = Installed("korvalen.fish");

  for (const auto& c : tree) {
    SCOPED_TRACE("command \"" + c.path + "\"");
    // Each command's words in the bash and zsh scripts, its children in fish.
    std::string words;
    for (const auto& child : c.children) words += child + " ";
    for (const auto& [flag, def] : c.flags) words += "--" + flag + " ";
    words += "--help";
    // Matching from the path to the closing ;; fixes the order as well: children, then flags, then
    // --help. A missing word fails, and so does an extra one.
    EXPECT_NE(bash.find("'" + c.path + "') opts='" + words + "' ;;"), std::string::npos);
    EXPECT_NE(zsh.find("'" + c.path + "') opts=(" + words + ") ;;"), std::string::npos);
    for (const auto& child : c.children) {
      EXPECT_NE(fish.find(" -a " + child + " -d "), std::string::npos) << child;
    }
    for (const auto& [flag, def] : c.flags) {
      EXPECT_NE(fish.find(" -l " + flag), std::string::npos) << flag;
    }
    // The program itself has no subsection of its own, so the checks below are for the commands
    // under it.
    if (c.path.empty()) continue;

    std::string section = Subsection(page, c.path);
    ASSERT_FALSE(section.empty()) << "no subsection in the page";
    for (const auto& child : c.children) {
      EXPECT_NE(section.find(".BR \"" + child + "\""), std::string::npos) << child;
    }
    for (const auto& [flag, def] : c.flags) {
      EXPECT_NE(section.find("\"--" + flag + "\""), std::string::npos) << flag;
      if (!def.empty()) {
        EXPECT_NE(section.find("(default: " + def + ")"), std::string::npos) << flag;
      }
    }
  }
  // Nothing more: one subsection per visible command below the root.
  size_t subsections = 0;
  for (const auto& line : SplitLines(page)) subsections += line.starts_with(".SS ");
  // The loop found a subsection for each command, so an equal count rules out extra ones. The 1
  // taken off is the program itself.
  EXPECT_EQ(subsections, tree.size() - 1);
  ExpectLintClean(raw_page);
}

TEST(InstalledFiles, HiddenCommandsStayOutOfPageAndCompletions) {
  const std::string page = Plain(Installed("korvalen.1"));
  for (const std::string hidden : {"sensor", "__generate"}) {
    SCOPED_TRACE(hidden);
    // They exist: their own usage page answers.
    EXPECT_EQ(RunProcess({testutil::KorvalenBinary(), hidden, "--help"}).status, 0);
    // The page is searched for the full command, since its prose may use a word like sensor. The
    // scripts must not contain the bare word at all.
    EXPECT_EQ(page.find("korvalen " + hidden), std::string::npos);
    for (const std::string script : {"korvalen.bash", "_korvalen", "korvalen.fish"}) {
      EXPECT_EQ(Installed(script).find(hidden), std::string::npos) << script;
    }
  }
}

TEST(InstalledFiles, PackagedUnitIsInstallServicesUnitForTheInstalledProgram) {
  // The whole file is compared, so a change to buildUnit that does not reach the packaged unit
  // fails here.
  EXPECT_EQ(Installed("korvalen.service"), service::buildUnit("/usr/bin/korvalen"));
}

#endif  // KORVALEN_INSTALL_FILES

}  // namespace
