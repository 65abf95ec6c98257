#pragma once

namespace platform {

// Gives the heap's free pages back to the system. The allocator keeps what a
// crowd of connections freed for later use, which after a flood would leave
// the program's resident size at its peak.
void ReturnFreeMemory();

}  // namespace platform
