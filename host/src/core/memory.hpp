#pragma once
// The C library's hold on freed memory. glibc keeps one arena per thread that
// ever allocated, and keeps what was freed in each: after a few deck saves a
// host of many threads would hold several times what it uses, and after a
// peer's flood (a bridge listing thousands of rooms, a burst of events) the
// host would stay at its peak for good although the data is long gone.

#include <cstddef>
#include <string>

namespace morvik {

// A peer's answer or list from this size up is big enough that letting it go
// is worth a look at the heap (`memory_look_soon`).
inline constexpr std::size_t kMemoryBigReply = 256 * 1024;

// Bounds the number of arenas and maps big blocks on their own; called once
// at start, before any thread.
void memory_arenas_bound();

// Gives memory freed since (such as a deck document and the deck it
// replaced) back to the system, at once and once more when what follows has
// settled: the reply going out, the sessions letting the old deck go, the
// Bench's connection closing. Returns at once: the trims run on the keeper's
// own thread, so no reply waits for one.
void memory_return_freed();

// Asks for a look at the heap within about two seconds (at most one look
// every two seconds, however often this is called). A look reads only the
// resident memory the kernel counts, never walks the heap: it gives freed
// memory back when the resident memory has grown by a few MB since the last
// trim, and otherwise now and then, less often while trims find nothing.
// Costs an atomic read when a look is already due, so the tick calls it on
// every beat; whatever lets a big list or answer go calls it too, so a host
// that then goes quiet still gives that memory back. The look runs on a
// thread of its own.
void memory_look_soon();

// A big message or value was let go (a peer's message of many MiB, parsed
// into millions of nodes): a trim follows once such frees have stopped for
// about two seconds, and at the latest kMemoryFreedWaitMost after the first
// one not yet trimmed after, busy or idle. What such a value leaves in the
// heap shows in no growth of the resident memory, so a look alone would
// find it only on a guess, which a busy host makes rarely.
inline constexpr int kMemoryFreedWaitMostSeconds = 5;
void memory_freed_big();

// Room for long texts kept through a burst of long messages. A text of many
// MiB is mapped on its own and given back the moment it is freed, so each
// message of a flood would be read into fresh pages; faulting those in (and,
// on a virtual machine, the host backing them) costs more than reading the
// message. The room of a long text let go is kept instead for the next one,
// and dropped with the next trim, so a host that goes quiet gives it back as
// it does every other big block. `memory_room_give` counts as a big free
// (see memory_freed_big); a string of less than kMemoryBigReply of room is
// simply freed.
void memory_room_give(std::string&& text);
// An empty string with the largest room kept, when that holds at least
// `least` bytes; else an empty string of no room.
std::string memory_room_take(std::size_t least);

// For tests: what a trim calls in place of the C library's (none: the
// library's again).
void memory_trim_replace(void (*trim)());

}  // namespace morvik
