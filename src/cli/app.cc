/*
 * Builds the command tree with CLI11, parses one command line and runs the handler it selects.
 * Tree's constructor registers the commands through Add, which keeps each handler in a map keyed
 * by its CLI11 node; options write into Tree's members, and handlers read them once parsing is
 * over. Run looks up the innermost selected command, calls its handler and turns the outcome into
 * exit status 0 or 1, with errors going through Fail. Describe copies the same tree into plain
 * structures for the completion scripts and generated files. CommandStore stands apart from the
 * tree and picks whose configuration a command works on.
 */
#include "cli/app.h"

#include <cstdio>
#include <functional>
#include <map>

#include <CLI/CLI.hpp>

#include "base/signals.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/manpage.h"
#include "config/config.h"
#include "core/console_user.h"
#include "core/guard_owner.h"
#include "platform/host.h"
#include "platform/host_texts.h"
#include "version.h"

namespace cli {
namespace {

// Describe copies this name into the completion scripts, where it also becomes part of a shell
// function name, so it has to stay a plain word.
constexpr const char* kName = "korvalen";
constexpr const char* kVersionLine = "korvalen version " KORVALEN_VERSION;

constexpr const char* kCalibrateLong =
    "Samples the accelerometer for a given duration (default: 10s) while the\n"
    "laptop sits still on a surface. Computes the noise floor and proposes a\n"
    "sensitivity threshold that avoids false positives.\n\n"
    "Use --apply to write the suggested threshold directly into your config.";

constexpr const char* kControlLong =
    "Send a JSON command to the running Korvalen daemon via its Unix socket.\n"
    "Available commands: ping, status, arm, disarm, lock, unlock, get_config,\n"
    "  set_config, get_events, test_event, export_events, apply_profile,\n"
    "  acknowledge_incident\n"
    "\n"
    "Examples:\n"
    "  korvalen control status\n"
    "  korvalen control arm\n"
    "  korvalen control get_events\n"
    "  korvalen control test_event --data '{\"trigger\":\"power_disconnect\"}'\n"
    "  korvalen control apply_profile --data '{\"profile\":\"tranquil\"}'\n"
    "  korvalen control export_events --data '{\"trigger\":\"motion\",\"limit\":100}'\n"
    "  korvalen control acknowledge_incident\n"
    "  korvalen control acknowledge_incident --data "
    "'{\"incident_id\":\"inc-1730000000000000000\"}'";

constexpr const char* kNotifyLong =
    "Follows the running daemon and sends a message through every channel enabled\n"
    "in the config (actions.ntfy, actions.pushover, actions.webhook) when an\n"
    "incident opens, is acknowledged or closes, and when the daemon stops guarding\n"
    "for a minute. Runs as the user, never as root; messages wait in\n"
    "~/.korvalen/notify-spool until a channel takes them.\n"
    "\n"
    "Settings (left out of config.json while at their defaults):\n"
    "  notify.every_event        also a message for each trigger event outside an incident\n"
    "  notify.heartbeat_minutes  a \"still guarding\" message every N minutes (0: off)\n"
    "\n"
    "Linux: systemctl --user enable --now korvalen-notify\n"
    "macOS: korvalen notify --install-agent";

// What the tree knows about each command besides what CLI11 keeps.
struct Command {
  // Empty for a command that only groups others, such as config; Run then prints its help instead.
  std::function<base::Status()> run;
  bool quiet = false;  // no usage page after an error
  std::string long_help;
};

// Handlers capture this and options hold references to members, so a Tree has to stay at one
// address and outlive both the parse and the handler's run.
class Tree {
 public:
  Tree() : root_(platform::TextsFor(platform::Host::Default()).root_help, kName) {
    root_.set_version_flag("-v,--version", kVersionLine, "version for korvalen");
    root_.set_help_flag("-h,--help", "help for korvalen");
    root_.require_subcommand(0, 1);
    root_.fallthrough(false);
    // Runs after every member has its initial value, which capture_default_str in Build reads for
    // the help text.
    Build();
  }

  int Run(int argc, char** argv) {
    try {
      // CLI11 reports version and help requests by throwing types derived from ParseError. Their
      // catch blocks have to come before the one for ParseError, or --help would print an error
      // and exit with 1.
      root_.parse(argc, argv);
    } catch (const CLI::CallForVersion&) {
      fmt::print("{}\n", kVersionLine);
      return 0;
    } catch (const CLI::CallForHelp&) {
      fmt::print("{}", Help(Deepest()));
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      fmt::print("{}", Help(Deepest()));
      return 0;
    } catch (const CLI::ParseError& e) {
      // The subcommands chosen before the error stay selected, so the usage page is that of the
      // command being typed: a bad option after `config show` gives the page of show.
      CLI::App* app = Deepest();
      return Fail(app, e.what());
    }
    CLI::App* app = Deepest();
    auto it = commands_.find(app);
    if (it == commands_.end() || !it->second.run) {
      fmt::print("{}", Help(app));  // a command with only subcommands, or the root
      return 0;
    }
    std::fflush(stdout);
    if (auto st = it->second.run(); !st) return Fail(app, st.error().text());
    std::fflush(stdout);
    return 0;
  }

 private:
  // Registers a command in CLI11 and in commands_ under the same pointer, which is how Run, Help,
  // Fail and Describe find its extras. A null run makes a grouping command. The parent owns the
  // returned node.
  CLI::App* Add(CLI::App* parent, const std::string& name, const std::string& help,
                std::function<base::Status()> run, bool quiet = false, bool hidden = false,
                std::string long_help = "") {
    CLI::App* app = parent->add_subcommand(name, help);
    app->set_help_flag("-h,--help", "help for " + name);
    // An empty group keeps the command out of help listings, and Describe filters on the same
    // test, yet it can still be run by name.
    if (hidden) app->group("");
    commands_[app] = Command{std::move(run), quiet, std::move(long_help)};
    return app;
  }

  void Build() {
    CLI::App* watch = Add(
        &root_, "watch", "Start the motion listener (foreground, blocking)",
        [this] { return RunWatch(watch_); }, true);
    auto* sens = watch->add_option("--sensitivity", sensitivity_, "motion amplitude threshold")
                     ->capture_default_str();
    auto* cool =
        watch->add_option("--cooldown", cooldown_, "ms between alerts")->capture_default_str();
    auto* owl =
        watch->add_flag("--only-when-locked", only_when_locked_, "only arm when screen is locked");
    auto* snd = watch->add_flag("--sound", sound_, "enable local alarm sound");
    auto* file = watch->add_option(
        "--sound-file", sound_file_,
        "custom alarm sound or embedded name (alarm_urgent.wav, alarm_siren.wav, alarm_beep.wav)");
    watch->add_flag("--verbose", watch_.verbose, "print live amplitude readings");
    watch->add_flag("--stdio", watch_.stdio, "output JSON lines to stdout (for app integration)");
    // The option pointers are captured by value because the locals are gone when this runs, after
    // the parse. Testing count() and not the value keeps a flag that repeats the default:
    // `--cooldown 2000` sets CooldownMs to 2000, while leaving it out leaves the override
    // untouched.
    watch->parse_complete_callback([=, this] {
      // A flag overrides the configuration only when it was given.
      auto& o = watch_.overrides;
      if (sens->count() > 0) o.Sensitivity = sensitivity_;
      if (owl->count() > 0) o.OnlyWhenLocked = only_when_locked_;
      if (cool->count() > 0) o.CooldownMs = cooldown_;
      if (snd->count() > 0) o.SoundEnabled = sound_;
      if (file->count() > 0) o.SoundFile = sound_file_;
    });

    // RunSensor and RunTestAlert are overloaded, so their names cannot be handed to std::function
    // directly; the lambda picks the version without parameters.
    Add(
        &root_, "sensor", "Run the privileged HID sensor (internal, requires root)",
        [] { return RunSensor(); }, false, true);
    Add(&root_, "status", "Show if daemon is running and current config", RunStatus);
    Add(&root_, "test-alert", "Fire all configured actions once (dry run)",
        [] { return RunTestAlert(); });

    CLI::App* cal = Add(
        &root_, "calibrate", "Measure ambient vibrations and suggest a sensitivity threshold",
        [this] { return RunCalibrate(duration_, apply_); }, true, false, kCalibrateLong);
    cal->add_option("--duration", duration_, "calibration duration in seconds")
        ->capture_default_str();
    cal->add_flag("--apply", apply_, "write the suggested threshold to config");

    Add(&root_, "install-service", platform::TextsFor(platform::Host::Default()).install_service,
        RunInstallService);
    Add(&root_, "uninstall-service",
        platform::TextsFor(platform::Host::Default()).uninstall_service, RunUninstallService);

    CLI::App* cfg = Add(&root_, "config", "Manage configuration", nullptr);
    Add(cfg, "show", "Print current config file", RunConfigShow);
    Add(cfg, "init", "Create default ~/.korvalen/config.json", RunConfigInit);
    Add(cfg, "sounds", "List available embedded alarm sounds", RunConfigSounds);

    CLI::App* control = Add(
        &root_, "control", "Send a command to the running daemon via socket",
        [this]() -> base::Status {
          // The positional accepts any number of words so that the count is judged here: none
          // gives "received 0", two give "received 2".
          if (control_args_.size() != 1) {
            return base::Fail(fmt::format("accepts 1 arg(s), received {}", control_args_.size()));
          }
          return RunControl(control_args_, data_, follow_);
        },
        true, false, kControlLong);
    control->add_option("command", control_args_, "the daemon command")->expected(0, -1);
    control->add_option("--data", data_, "JSON data payload for the command");
    control->add_flag("--follow", follow_,
                      "after the reply, print every broadcast as a JSON line until interrupted");

    CLI::App* notify = Add(
        &root_, "notify",
        "Send alerts to the ntfy, Pushover and webhook channels of the config (runs as the user)",
        [this] { return RunNotify(notify_); }, true, false, kNotifyLong);
    notify->add_flag("--test", notify_.test,
                     "send one test message through every enabled channel and exit");
    notify->add_flag("--install-agent", notify_.install_agent,
                     "macOS: write a LaunchAgent that runs notify at login");
    notify->add_flag("--uninstall-agent", notify_.uninstall_agent,
                     "macOS: remove the LaunchAgent of --install-agent");

    CLI::App* completion =
        Add(&root_, "completion", "Generate the autocompletion script for the specified shell",
            nullptr);
    for (const char* shell : {"bash", "zsh", "fish"}) {
      Add(completion, shell, fmt::format("Generate the autocompletion script for {}", shell),
          [this, shell]() -> base::Status {
            // The tree is described when the command runs, so commands added further down in Build
            // are included. shell points to a string literal and stays valid after the loop.
            fmt::print("{}", CompletionScript(Describe(&root_), shell));
            return {};
          });
    }

    CLI::App* help = Add(&root_, "help", "Help about any command", [this]() -> base::Status {
      CLI::App* target = &root_;
      // Walks down from the root one name at a time: `help config show` goes to config, then show.
      // With no names the root stays the target.
      for (const auto& name : help_args_) {
        CLI::App* next = nullptr;
        try {
          next = target->get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
        }
        if (next == nullptr) return base::Fail(fmt::format("unknown help topic [{}]", name));
        target = next;
      }
      fmt::print("{}", Help(target));
      return {};
    });
    help->add_option("command", help_args_, "the command to describe")->expected(0, -1);

    CLI::App* generate = Add(
        &root_, "__generate", "Print the manual page or the packaged unit (for the build)",
        [this] { return RunGenerate(Describe(&root_), generate_args_); }, false, true);
    generate->add_option("what", generate_args_, "manpage DATE, or unit PROGRAM")->expected(0, -1);

    Add(
        &root_, std::string(kNotifySendCommand),
        "Send the requests korvalen notify writes to standard input (started by notify)",
        [] { return RunNotifySend(); }, true, true);
  }

  // The innermost subcommand the command line selected.
  CLI::App* Deepest() {
    CLI::App* app = &root_;
    for (;;) {
      // Without a filter, get_subcommands returns only those the parse selected, unlike the
      // filtered call in Describe, which goes through all declared ones.
      auto subs = app->get_subcommands();
      if (subs.empty()) return app;
      app = subs.front();
    }
  }

  std::string Help(CLI::App* app) {
    std::string out;
    auto it = commands_.find(app);
    if (it != commands_.end() && !it->second.long_help.empty()) {
      out = it->second.long_help + "\n\n";
    }
    // Formatted directly: App::help() on a command with a selected subcommand describes
    // that subcommand instead, so `korvalen help` would describe `help`.
    return out + app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  }

  int Fail(CLI::App* app, const std::string& text) {
    // Flushed first so that what the command already printed appears before the error when both
    // streams share a terminal.
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", text);
    auto it = commands_.find(app);
    bool quiet = it != commands_.end() && it->second.quiet;
    // App::help() is enough here because app is the innermost command, with no selected subcommand
    // to divert to. The root is not in the map, so its errors are not quiet.
    if (!quiet) fmt::print(stderr, "{}", app->help());
    std::fflush(stderr);
    return 1;
  }

  CompletionCommand Describe(CLI::App* app) {
    CompletionCommand c{app->get_name(), app->get_description(), {}, {}};
    if (auto it = commands_.find(app); it != commands_.end()) c.long_help = it->second.long_help;
    for (const CLI::Option* opt : app->get_options()) {
      CompletionFlag f{"", opt->get_description(), opt->get_type_size() != 0};
      f.value_name = opt->get_type_name();
      f.default_value = opt->get_default_str();
      if (!opt->get_snames().empty()) f.short_name = opt->get_snames().front();
      // A positional goes to its own list; a limit above 1, as with expected(0, -1), marks it as
      // repeated.
      if (opt->get_positional()) {
        f.name = opt->get_name();
        f.repeated = opt->get_expected_max() > 1;
        c.positionals.push_back(std::move(f));
        continue;
      }
      // Flags are listed under their first long name, so an option with only short names is left
      // out.
      if (opt->get_lnames().empty()) continue;
      f.name = opt->get_lnames().front();
      c.flags.push_back(std::move(f));
    }
    for (CLI::App* sub :
         app->get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
      c.children.push_back(Describe(sub));
    }
    return c;
  }

  CLI::App root_;
  std::map<CLI::App*, Command> commands_;
  WatchOptions watch_;
  // The initial values here and in duration_ are the defaults that the help shows.
  double sensitivity_ = 0.05;
  int64_t cooldown_ = 2000;
  bool only_when_locked_ = false;
  bool sound_ = false;
  std::string sound_file_;
  int64_t duration_ = 10;
  bool apply_ = false;
  std::vector<std::string> control_args_;
  std::string data_;
  bool follow_ = false;
  NotifyOptions notify_;
  std::vector<std::string> help_args_;
  std::vector<std::string> generate_args_;
};

}  // namespace

// Each call builds a new store. The owner object is shared by the two callbacks below, which keep
// it alive after this function returns.
config::Store CommandStore() {
  platform::Host& host = platform::Host::Default();
  const bool root = host.IsRoot();
  // The owner the root daemon remembers, read but never written by a command.
  auto owner = std::make_shared<core::GuardOwner>(host, root ? host.DaemonDir() : "", false);
  // Passed on as a function, so the owner is looked up only if ResolveHome asks. host is itself a
  // reference, so capturing it by reference does not tie the callback to this call's stack frame.
  auto owner_home = [&host, owner]() -> base::Result<std::string> {
    auto user = owner->Decide();
    if (!user) return base::Fail(core::kNoOwner);
    return host.UserHome(user->name);
  };
  // Stays empty for an ordinary user. As root it hands the directory to the guard owner, and fails
  // with kNoOwner when none is known.
  config::Store::FixOwnershipFunc fix;
  if (root) {
    fix = [owner](const std::string& dir) -> base::Status {
      auto user = owner->Current();
      if (!user) return base::Fail(core::kNoOwner);
      return core::ChownToUser(dir, *user);
    };
  }
  return config::Store(
      [&host, owner_home] { return config::ResolveHome(host.RootHome(), owner_home); }, fix, root);
}

int Main(int argc, char** argv) {
  // Binds the platform (on macOS its frameworks) now, so a missing one stops the
  // program here rather than a worker thread later.
  (void)platform::Host::Default();
  Tree tree;
  return tree.Run(argc, argv);
}

}  // namespace cli
