#pragma once

namespace morvik {
// The program entry: builds the run time, runs the command line to its end and
// returns the process's exit status.
int program_entry(int argc, char** argv);
}  // namespace morvik
