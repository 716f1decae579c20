// The sound action: plays an alarm sound through the host's audio player
// (platform::Host::SoundPlayer). The sound is an embedded one (package sounds) or the
// bytes of a file the configuration names, read with the rights of the guard's owner.
// Either reaches the player without a file in a directory other users can fill: held in
// sealed memory the player opens through an inherited descriptor where the host has it
// (linux), else written once into a directory of the daemon's own (root) or copied to
// the temporary directory for each firing (a process that is not root).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.h"
#include "base/clock.h"
#include "platform/host.h"
#include "platform/sealed_memory.h"

namespace actions {

// The guard's owner at the moment of a firing, nullopt when none is known: the user
// whose rights read a configured sound file and whose output volume the mute override
// holds. The player itself runs for whoever is at the console, so that it is heard.
using OwnerFunc = std::function<std::optional<platform::ConsoleUserInfo>()>;

// A sound ready to play, and what to do once it has played (may be empty).
struct SoundFile {
  // What the player is given.
  std::string path;
  std::function<void()> cleanup;
  // Set when path opens these bytes through an inherited descriptor.
  std::shared_ptr<const platform::SealedBytes> sealed;
  // What errors call the sound: the embedded name or the configured file for sealed
  // bytes (whose path means nothing to a reader), else path.
  std::string label;
};

// The user a copy is made for, when the player runs as someone else than this process:
// the copy is handed to them, still mode 0600.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Where a sound's bytes are put for the player.
struct SoundPlacement {
  // Sealed memory, where the host has it.
  bool Sealed = true;
  // Otherwise, for a root process: the directory, of its own, that holds the embedded
  // sounds (written when the action is made) and a firing's copy of a configured file.
  // Empty: "<Host::DaemonDir()>/sounds".
  std::string Dir;
};

// The most bytes of a configured sound file that are read.
inline constexpr size_t kMaxSoundFileBytes = size_t{16} << 20;

class SoundAction : public Action {
 public:
  // `host`, which names the player, and `clock`, which times a firing, must outlive the
  // action. `owner` names the guard's owner at each firing; empty, it is the console user
  // the host saw when it chose the player. Making the action prepares the embedded
  // sounds it may play (see SoundPlacement); what cannot be prepared now is tried again
  // at a firing.
  explicit SoundAction(std::string file, platform::Host& host = platform::Host::Default(),
                       base::Clock& clock = base::Clock::Real(), OwnerFunc owner = {},
                       SoundPlacement placement = {});

  // Plays the sound once through the host's SoundPlayer() and waits for the player to
  // end, and with VolumePercent for the owner's volume to be given back; a requested
  // stop kills the player. A player that has not ended by the firing's deadline (the
  // sound's length plus kFiringMargin, or kMaxFiring when the length is unknown; a
  // player stopped with SIGSTOP) is killed with everything it started, so it never
  // holds a firing slot for good.
  //
  // A configured file (a name that is not embedded: "/..." as it is, else relative to
  // the working directory) is read with the owner's rights when the process is root,
  // with its own otherwise (base::ReadFileAs: a regular file with one link, at most
  // kMaxSoundFileBytes), and its bytes are played. When that fails (no owner known to
  // root, unreadable, not a regular file, too big) or the bytes cannot be handed over,
  // a WARN names why and the default embedded sound plays instead. Whatever the outcome
  // a per-firing copy, if any, is removed. Errors: "<player> <sound>: <cause>" when the
  // player cannot start, exits non-zero, is killed or ("did not end within N s")
  // overruns its deadline, <sound> being SoundFile::label; those of extractEmbedded when
  // the embedded sound could be neither sealed, nor found prepared, nor copied. The
  // event's content does not matter.
  base::Status Fire(std::stop_token stop, const core::Event& event) const override;
  std::string Name() const override { return "sound"; }

  // How long a firing of `length` may take: length plus kFiringMargin, at most
  // kMaxFiring; kMaxFiring when the length is unknown.
  static base::Duration FiringDeadline(std::optional<base::Duration> length);

  // Empty (the default "alarm_urgent.wav"), an embedded sound's name in any letter
  // case, or a path.
  std::string File;
  // When set (0..100), the owner's output is unmuted and held at this volume while the
  // sound plays, and given back afterwards (OutputOverride). The player starts without
  // waiting for it.
  std::optional<int> VolumePercent;

 private:
  struct Prepared;

  // The embedded sound `name` (spelled as in sounds::Names()) ready to play.
  base::Result<SoundFile> embeddedSound(std::string_view name,
                                        std::optional<FileOwner> for_player) const;
  // `bytes` of the configured file ready to play.
  base::Result<SoundFile> placeBytes(const std::string& label, std::string_view bytes,
                                     std::optional<FileOwner> for_player) const;

  platform::Host* host_;
  base::Clock* clock_;
  OwnerFunc owner_;
  SoundPlacement placement_;
  std::shared_ptr<const Prepared> prepared_;
};

// The most a firing may take, and the margin given a sound of known length.
inline constexpr base::Duration kMaxFiring = std::chrono::seconds(60);
inline constexpr base::Duration kFiringMargin = std::chrono::seconds(10);

// The playing time of a canonical PCM WAV file (see sounds/sounds.h) from its header;
// nullopt when the bytes are not one.
std::optional<base::Duration> WavLength(std::string_view bytes);

// Whether name is one of sounds::Names(), letter case aside.
bool isEmbeddedSound(std::string_view name);

// Copies the embedded sound `name` (spelled exactly as in sounds::Names()) to a new
// file "korvalen-sound-*.wav" of mode 0600 in the temporary directory ($TMPDIR, else
// /tmp), owned by `owner` when given. The clean-up removes it. Errors: "reading embedded
// sound <name>: ...", "creating temp file: ...", "writing temp sound: ..." (the file is
// removed). The last resort of a firing, and the way of a process that is not root on
// a host without sealed memory.
base::Result<SoundFile> extractEmbedded(std::string_view name,
                                        std::optional<FileOwner> owner = std::nullopt);

}  // namespace actions
