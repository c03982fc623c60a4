#pragma once
// Runs a program to its end for end-to-end tests: its exit status and what it
// wrote on each stream.
#include <chrono>
#include <string>
#include <vector>

namespace morvik::test {

struct ProcessResult {
    int status = -1;  // the exit status; 128 + the signal's number when a signal ended it
    std::string out;
    std::string err;
};

// Starts `args[0]` with `args` (no shell), its standard input empty, and waits
// for it. Past `timeout` the program is killed and the result says so.
ProcessResult run_process(const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The `morvik-surface` binary under test (the environment's MORVIK_SURFACE_BIN).
std::string surface_bin();

}  // namespace morvik::test
