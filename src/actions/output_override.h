// An alarm that mute cannot silence: while an alarm sound plays, the output of the
// guard's owner is unmuted and held at a set volume, and given back as it was when the
// last alarm playing has ended.
//
// There is one override per host for the whole process, because firings overlap (the
// dispatcher lets several run at once) and a second firing must not take the first one's
// raised volume for the user's own: the first hold reads the user's volume and mute, the
// last one to end restores them. A worker thread does every call to the sound server and
// re-asserts the volume every kReassertEvery while any hold exists (a thief who presses
// mute is overruled within that time), so starting a hold never waits for the sound
// server and nothing delays the alarm.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "platform/host.h"

namespace actions {

inline constexpr std::chrono::milliseconds kReassertEvery{300};

class OutputOverride {
 public:
  // The override of one host; opaque.
  struct State;

  // Holds the override from construction to destruction. Movable; a moved-from hold
  // holds nothing.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class OutputOverride;
    explicit Hold(State* state) : state_(state) {}
    State* state_;
  };

  // Begins a hold on `owner`'s output on `host` (platform::Host::GetOutputVolume; none:
  // a root process reaches nobody's) at `percent` (0..100). The newest hold's percent
  // applies, and its owner when the user's state is read, so a stretch of overlapping
  // holds gives the volume back to the user it was read from. Returns at once: the
  // worker saves the user's state and sets the volume.
  // Ending the last hold waits for the worker to restore what it saved (bounded by the
  // host's own limits on a call), so a short-lived process such as test-alert leaves
  // the user's volume as it found it. `host` must stay alive until the hold ends.
  //
  // What cannot be done is logged, never returned, and the alarm plays as it would
  // without the override: a host without volume control (kNoVolumeControl) is reported
  // once per process at warning level; a failed read once per hold, and it is retried
  // at each re-assertion (the volume is set only once the user's is known, so it can be
  // given back); a failed set or restore at warning level, the restore naming the values
  // to set by hand.
  static Hold Begin(platform::Host& host, int percent,
                    std::optional<platform::ConsoleUserInfo> owner);
};

}  // namespace actions
