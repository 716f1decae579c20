#include "notify/notifier.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "notify/deliverer.h"
#include "notify/http.h"
#include "notify/message.h"
#include "notify/sender.h"
#include "notify/spool.h"
#include "notify/subscription.h"
#include "service/launchd.h"

namespace notify {
namespace {

PolicySettings SettingsOf(const config::Config& c) {
  return PolicySettings{c.Notify.EveryEvent, std::chrono::minutes(c.Notify.HeartbeatMinutes)};
}

std::vector<Channel> UsableAndReport(const config::ActionsConfig& a) {
  std::vector<std::string> problems;
  auto usable = EnabledChannels(a, &problems);
  for (const auto& p : problems) base::log::Warn("notify channel skipped", {{"problem", p}});
  if (usable.empty()) base::log::Warn("notify: no usable channel enabled");
  return usable;
}

// The configuration file's identity: a save replaces it, so time or size change.
struct FileStamp {
  std::filesystem::file_time_type time{};
  uintmax_t size = 0;
  bool exists = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  std::error_code ec;
  FileStamp s;
  s.time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  s.size = std::filesystem::file_size(path, ec);
  s.exists = !ec;
  return s;
}

}  // namespace

base::Status Run(const Options& o, std::stop_token stop) {
  if (!Available()) return base::Fail(kUnavailable);
  auto cfg = config::Store().Load();
  if (!cfg) return std::unexpected(cfg.error());
  auto cfg_path = config::Store().Path();
  if (!cfg_path) return std::unexpected(cfg_path.error());
  auto spool = Spool::Open(o.spool_dir);
  if (!spool) return base::Wrapped("notify spool", spool.error());

  // A sender a channel, so a channel whose endpoint hangs never holds up another.
  std::map<Channel, std::unique_ptr<SenderProcess>> senders;
  Deliverer::PostFn post = Post;
  if (!o.sender_program.empty()) {
    for (Channel c : kAllChannels) {
      senders[c] = std::make_unique<SenderProcess>(o.sender_program, o.sender_args);
    }
    post = [&senders](const HttpRequest& r, const Endpoints& ep) {
      return senders.at(r.channel)->Post(r, ep);
    };
  }
  // A stop does not wait for a request in flight: its message stays spooled.
  Deliverer deliverer(*spool, o.endpoints, post, [&senders] {
    for (auto& [c, sender] : senders) sender->Cancel();
  });
  deliverer.SetChannels(cfg->Actions, UsableAndReport(cfg->Actions));
  if (spool->size() > 0) {
    base::log::Info("notify: sending what an earlier run left", {{"messages", spool->size()}});
  }
  using Clock = std::chrono::steady_clock;
  Policy policy(SettingsOf(*cfg), Clock::now());
  FileStamp stamp = StampOf(*cfg_path);
  auto next_check = Clock::now() + o.config_check;
  base::log::Info("notify started", {{"spool", o.spool_dir}});

  auto send = [&](std::vector<Message> msgs) {
    for (const auto& m : msgs) deliverer.Enqueue(m);
  };
  SubscriberHooks hooks;
  hooks.connected = [&](const std::string& path) {
    base::log::Info("following the daemon", {{"path", path}});
    send(policy.OnConnected(Clock::now()));
  };
  hooks.line = [&](std::string_view line) { send(policy.OnLine(line, Clock::now())); };
  hooks.disconnected = [&] { policy.OnDisconnected(Clock::now()); };
  hooks.tick = [&](SteadyTime now) -> std::optional<SteadyTime> {
    if (now >= next_check) {
      next_check = now + o.config_check;
      if (FileStamp s = StampOf(*cfg_path); s != stamp) {
        stamp = s;
        if (auto fresh = config::Store().Load(); fresh) {
          base::log::Info("notify: configuration reloaded");
          deliverer.SetChannels(fresh->Actions, UsableAndReport(fresh->Actions));
          policy.SetSettings(SettingsOf(*fresh), now);
        } else {
          base::log::Warn("notify: configuration unreadable, keeping the last one",
                          {{"error", fresh.error()}});
        }
      }
    }
    send(policy.OnTick(now));
    for (auto& [c, sender] : senders) sender->EndIfIdle(now);
    auto next = policy.NextDeadline();
    return next && *next < next_check ? *next : next_check;
  };
  Subscribe(o.socket_paths, stop, hooks);
  base::log::Info("notify stopped", {{"waiting", spool->size()}});
  return {};
}

base::Result<bool> SendTest(const Endpoints& ep, const std::string& spool_dir, std::ostream& out) {
  if (!Available()) return base::Fail(kUnavailable);
  auto cfg = config::Store().Load();
  if (!cfg) return std::unexpected(cfg.error());
  std::vector<std::string> problems;
  auto usable = EnabledChannels(cfg->Actions, &problems);
  std::vector<Channel> enabled;
  for (Channel c : kAllChannels) {
    if (IsEnabled(cfg->Actions, c)) enabled.push_back(c);
  }
  if (enabled.empty()) {
    out << "No notification channel enabled (actions.ntfy, actions.pushover, actions.webhook "
           "in config.json).\n";
    return true;
  }
  Message m{"test", "Korvalen: test", "This is a test message from korvalen notify.",
            false,  {"test_tube"},    ""};
  bool all_ok = true;
  out << fmt::format("Sending a test message through {} channel(s)...\n", enabled.size());
  for (Channel c : enabled) {
    out << fmt::format("  {}... ", ChannelName(c)) << std::flush;
    std::string failure;
    if (std::find(usable.begin(), usable.end(), c) == usable.end()) {
      for (const auto& p : problems) {
        if (p.starts_with(fmt::format("{}: ", ChannelName(c)))) {
          failure += (failure.empty() ? "" : "; ") + p.substr(ChannelName(c).size() + 2);
        }
      }
    } else if (auto req = BuildRequest(c, cfg->Actions, ep, m, NewDeliveryId()); !req) {
      failure = req.error().text();
    } else if (auto resp = Post(*req, ep); !resp) {
      failure = resp.error().text();
    } else if (resp->status < 200 || resp->status >= 300) {
      failure = fmt::format("HTTP status {}", resp->status);
    }
    if (failure.empty()) {
      out << "OK\n";
    } else {
      all_ok = false;
      out << "FAILED: " << failure << "\n";
    }
  }
  // A running notify sends what it cannot spool all the same, so this is no failure; but
  // those messages are lost if it stops before they are sent.
  if (auto probe = Spool::Probe(spool_dir, m); !probe && probe.error().errnum() != ENOENT) {
    out << "  spool... DEGRADED: " << probe.error().text()
        << "; messages wait in memory and are lost if notify stops\n";
  }
  out << std::flush;
  return all_ok;
}

std::string AgentPath(const std::string& home) {
  return home + "/Library/LaunchAgents/com.korvalen.notify.plist";
}

std::string AgentPlist(const std::string& program) {
  return service::jobPlist({.label = "com.korvalen.notify",
                            .arguments = {program, "notify"},
                            .process_type = "Background"});
}

}  // namespace notify
