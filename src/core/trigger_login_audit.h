// The failed-login trigger: runs the system's authentication log stream and reports
// "login_failed" (severity "high", "process" = the reporting process) for each failed
// password, at most one event every 5 seconds. The stream is restarted when it ends,
// after 2, 4, 8, 16 and 32 seconds; after its sixth failure in a row the trigger gives up
// with a warning and the other triggers run on. A stream that ran for a minute before it
// ended starts the count and the waits again.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/trigger_source.h"
#include "platform/host.h"

namespace core {

// The longest output line read; a longer one is skipped. Anyone may write a long log
// line, so it must not end the stream.
inline constexpr size_t kLoginAuditMaxLine = 64 * 1024;
// How long an attempt must have run for its end to start the failure count again.
inline constexpr std::chrono::minutes kLoginAuditHealthyRun{1};
// The least time between two events of one attempt; a new attempt may emit at once.
inline constexpr std::chrono::seconds kLoginAuditSpacing{5};

class LoginAuditTrigger : public TriggerSource {
 public:
  // host.FailedLoginStream(), asked once here, gives the program, its arguments and the
  // line matcher. The clock dates events, spaces them and times the restart waits; it
  // must outlive the trigger.
  explicit LoginAuditTrigger(platform::Host& host, base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "login_audit"; }

  // Runs attempts under the restart policy until stop or the give-up; always returns no
  // error. The clock times each attempt against kLoginAuditHealthyRun.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

  // Runs the stream once and reads it to the end. No error when stop ended it;
  // otherwise why it ended: "login audit: <start error>", "log stream exited: <exit
  // error>", "log stream exited unexpectedly", or a read error, in which case the
  // program is killed before it is waited for. Stop kills the program at once.
  base::Status runOnce(std::stop_token st, const EmitFunc& emit);

 private:
  platform::LoginStream stream_;
  base::Clock& clock_;
};

}  // namespace core
