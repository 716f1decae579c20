// The program's entry point: installs the configuration hooks, builds the command tree
// and runs the command line.
#pragma once

namespace cli {

// Runs the command line; returns the process exit status (0, or 1 on any failure).
int Main(int argc, char** argv);

}  // namespace cli
