// test-alert and config sounds.
#include <iostream>

#include "actions/commands.h"
#include "cli/commands.h"

namespace cli {

base::Status RunTestAlert() {
  // The alarm plays to its end: nothing here stops it early.
  std::stop_source never;
  return actions::RunTestAlert(never.get_token(), std::cout);
}

base::Status RunConfigSounds() {
  actions::ListSounds(std::cout);
  return {};
}

}  // namespace cli
