// Shell completion scripts generated from the visible command tree.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct CompletionFlag {
  std::string name;  // long name without dashes
  std::string help;
  bool takes_value = false;
};

struct CompletionCommand {
  std::string name;
  std::string help;
  std::vector<CompletionFlag> flags;
  std::vector<CompletionCommand> children;
};

// A script for "bash", "zsh" or "fish"; empty for an unknown shell.
std::string CompletionScript(const CompletionCommand& root, const std::string& shell);

}  // namespace cli
