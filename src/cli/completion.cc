/*
 * Renders a command tree as a completion script for bash, zsh or fish. Each renderer visits the
 * commands through Walk. The bash and zsh scripts rebuild the command path from the typed words
 * and look it up in a generated case statement, whose entries come from Words; the fish script is
 * a flat list of complete lines, each with its own condition.
 */
#include "cli/completion.h"

#include <fmt/format.h>

namespace cli {
namespace {

// Visits every command with its path of names below the root ("", "config", "config show").
template <class F>
void Walk(const CompletionCommand& c, const std::string& path, F&& fn) {
  fn(c, path);
  for (const auto& child : c.children) {
    Walk(child, path.empty() ? child.name : path + " " + child.name, fn);
  }
}

// --help is offered everywhere by the scripts themselves; --version is not offered.
bool Offered(const CompletionFlag& f) { return f.name != "help" && f.name != "version"; }

// For config this gives "show init sounds --help".
std::string Words(const CompletionCommand& c) {
  std::string w;
  for (const auto& child : c.children) w += child.name + " ";
  for (const auto& f : c.flags) {
    if (Offered(f)) w += "--" + f.name + " ";
  }
  w += "--help";
  return w;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: don't becomes 'don'\''t'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string Bash(const CompletionCommand& root) {
  std::string cases;
  Walk(root, "", [&](const CompletionCommand& c, const std::string& path) {
    cases += fmt::format("    {}) opts={} ;;\n", ShellQuote(path), ShellQuote(Words(c)));
  });
  // Doubled braces are literal ones to fmt. With `config sh` typed, path is "config" and compgen
  // keeps only show.
  return fmt::format(R"(# bash completion for {0}
_{0}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" path="" opts="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) path="${{path:+$path }}${{COMP_WORDS[i]}}" ;;
    esac
  done
  case "$path" in
{1}    *) opts="" ;;
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -F _{0} {0}
)",
                     root.name, cases);
}

std::string Zsh(const CompletionCommand& root) {
  std::string cases;
  Walk(root, "", [&](const CompletionCommand& c, const std::string& path) {
    // Not quoted as in Bash: the words have to split into separate array elements.
    cases += fmt::format("    {}) opts=({}) ;;\n", ShellQuote(path), Words(c));
  });
  // When autoloaded, the file runs as the completion function itself and completes at once; when
  // sourced, it registers that function with compdef.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local path_="" w
  local -a opts
  for w in "${{(@)words[2,CURRENT-1]}}"; do
    [[ "$w" == -* ]] || path_="${{path_:+$path_ }}$w"
  done
  case "$path_" in
{1}    *) opts=() ;;
  esac
  compadd -- "${{opts[@]}}"
}}
if [[ "$funcstack[1]" == "_{0}" ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)",
                     root.name, cases);
}

std::string Fish(const CompletionCommand& root) {
  std::string out = fmt::format("# fish completion for {}\n", root.name);
  Walk(root, "", [&](const CompletionCommand& c, const std::string& path) {
    // The condition under which this command's words are offered.
    std::string cond;
    if (path.empty()) {
      cond = "__fish_use_subcommand";
    } else {
      // Takes the last name of the path: "config show" gives "show". For a single name rfind
      // returns npos, and adding 1 wraps to 0, which keeps all of it.
      cond = fmt::format("__fish_seen_subcommand_from {}", path.substr(path.rfind(' ') + 1));
    }
    for (const auto& child : c.children) {
      out += fmt::format("complete -c {} -f -n {} -a {} -d {}\n", root.name, ShellQuote(cond),
                         child.name, ShellQuote(child.help));
    }
    for (const auto& f : c.flags) {
      if (!Offered(f)) continue;
      out += fmt::format("complete -c {} -n {} -l {}{} -d {}\n", root.name, ShellQuote(cond),
                         f.name, f.takes_value ? " -r" : "", ShellQuote(f.help));
    }
  });
  return out;
}

}  // namespace

// Names are matched exactly; an unknown shell gives an empty string.
std::string CompletionScript(const CompletionCommand& root, const std::string& shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  return "";
}

}  // namespace cli
