// The visible command tree as plain data, and the shell completion scripts generated
// from it. The manual page is written from the same tree (cli/manpage.h).
#pragma once

#include <string>
#include <vector>

namespace cli {

struct CompletionFlag {
  std::string name;  // long name without dashes; for a positional, its name
  std::string help;
  bool takes_value = false;
  std::string short_name;     // one letter without the dash, or empty
  std::string value_name;     // what the value is, as --help shows it ("FLOAT")
  std::string default_value;  // as --help shows it, or empty
  bool repeated = false;      // a positional taking any number of words
};

struct CompletionCommand {
  std::string name;
  std::string help;
  // Every named option, including the -h/--help and -v/--version every page shows;
  // the scripts leave out those two.
  std::vector<CompletionFlag> flags;
  std::vector<CompletionCommand> children;
  std::vector<CompletionFlag> positionals;
  std::string long_help;  // the text `help COMMAND` prints above the usage, or empty
};

// A script for "bash", "zsh" or "fish"; empty for an unknown shell.
std::string CompletionScript(const CompletionCommand& root, const std::string& shell);

}  // namespace cli
