/*
 * Passes the arguments on and exits with the entry's result.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return morvik::program_entry(argc, argv); }
