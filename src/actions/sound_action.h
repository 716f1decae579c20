// The sound action: plays an alarm sound through the host's audio player
// (platform::Host::SoundPlayer). The sound is an embedded one (package sounds), played from
// a temporary copy made for each firing, or a file path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.h"
#include "platform/host.h"

namespace actions {

// A sound file ready to play, and what to do once it has played (may be empty).
struct SoundFile {
  std::string path;
  std::function<void()> cleanup;
};

// The user a temporary copy is made for, when the player runs as someone else than
// this process: the copy is handed to them, still mode 0600.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

class SoundAction : public Action {
 public:
  // `host`, which names the player, must outlive the action.
  explicit SoundAction(std::string file, platform::Host& host = platform::Host::Default())
      : File(std::move(file)), host_(&host) {}

  // Plays the sound once through the host's SoundPlayer() and waits for the player to
  // end, and with VolumePercent for the user's volume to be given back; a requested stop
  // kills the player. Whatever the outcome the temporary copy, if
  // any, is removed. Errors: those of resolve, unchanged; "<player> <path>: <cause>"
  // when the player cannot start, exits non-zero or is killed, where <path> is the file
  // as resolved (a configured name as written, even when the player was handed it with
  // a "./" before it). The event's content does not matter.
  base::Status Fire(std::stop_token stop, const core::Event& event) const override;
  std::string Name() const override { return "sound"; }

  // The file to play: File, or "alarm_urgent.wav" when File is empty. A name beginning
  // with "/" is played as it is; an embedded name (any letter case) is extracted to a
  // temporary file (handed to `owner` when given); anything else is a path relative to
  // the working directory.
  base::Result<SoundFile> resolve(std::optional<FileOwner> owner = std::nullopt) const;

  // Empty, an embedded sound's name, or a path.
  std::string File;
  // When set (0..100), the console user's output is unmuted and held at this volume
  // while the sound plays, and given back afterwards (OutputOverride). The player
  // starts without waiting for it.
  std::optional<int> VolumePercent;

 private:
  platform::Host* host_;
};

// Whether name is one of sounds::Names(), letter case aside.
bool isEmbeddedSound(std::string_view name);

// Copies the embedded sound `name` (spelled exactly as in sounds::Names()) to a new
// file "korvalen-sound-*.wav" of mode 0600 in the temporary directory ($TMPDIR, else
// /tmp), owned by `owner` when given. The clean-up removes it. Errors: "reading embedded
// sound <name>: ...", "creating temp file: ...", "writing temp sound: ..." (the file is
// removed).
base::Result<SoundFile> extractEmbedded(std::string_view name,
                                        std::optional<FileOwner> owner = std::nullopt);

}  // namespace actions
