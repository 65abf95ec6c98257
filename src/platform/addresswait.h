#pragma once
// Sleeping until a 32-bit word changes, and waking its sleeper, straight on
// the system's address waits (futex on Linux, WaitOnAddress on Windows): no
// lock to take after the wake, no spinning with yields first. Waking an
// address whose memory has been given back in the meantime is harmless (the
// system keys sleepers by address and wakes nobody, or someone who then finds
// his word unchanged and sleeps again), so a waker may signal a word that its
// sleeper frees as soon as it sees the change.
#include <atomic>
#include <cstdint>

namespace platform {

// Returns when the word no longer holds `value` (perhaps also spuriously:
// callers check the word again).
void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t value);
// Wakes one sleeper on the word.
void WakeOne(std::atomic<uint32_t>& word);

}  // namespace platform
