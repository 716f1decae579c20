// Lid changes on macOS as the power manager reports them. Closing the lid on battery
// without an external display sleeps the Mac about a second later, and it wakes with
// the lid open again, so a poll sees nothing; the root domain's clamshell message and
// the sleep reason read on wake do.
#pragma once

#include <functional>
#include <stop_token>

#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform::darwin {

// Runs a run loop on the calling thread until `st` stops, with:
// - IOPMrootDomain's general interest: each kIOPMMessageClamshellStateChange gives
//   {closed: bit 0 of its argument};
// - system power (IORegisterForSystemPower): sleep requests are allowed at once, and
//   each kIOMessageSystemHasPoweredOn gives {closed: the root domain's
//   "AppleClamshellState", slept_on_close: the sleep was the lid's ("Last Sleep Reason"
//   "Clamshell Sleep", read as it began or on the wake) and no clamshell message had
//   told of the lid closed by the time it began, nor since}. A close is thus reported
//   once, by its message or by the wake.
// Returns false at once when the root domain or its clamshell notification is
// unavailable; without the power registration it still runs, with no wake notices.
// Every port, registration and object is released before it returns.
bool watchLid(const Frameworks& fw, std::stop_token st,
              const std::function<void(Host::LidNotice)>& onNotice);

}  // namespace platform::darwin
