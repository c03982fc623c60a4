#pragma once
// The C library's hold on freed memory. glibc keeps one arena per thread that
// ever allocated, and keeps what was freed in each: after a few deck saves a
// host of many threads would hold several times what it uses.

namespace morvik {

// Bounds the number of arenas and maps big blocks on their own; called once
// at start, before any thread.
void memory_arenas_bound();

// Gives memory freed since (such as a deck document and the deck it
// replaced) back to the system, now and once more when what follows has
// settled: the reply going out, the sessions letting the old deck go, the
// Bench's connection closing. Takes a few milliseconds: call it from the
// blocking pool.
void memory_return_freed();

}  // namespace morvik
