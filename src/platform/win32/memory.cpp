#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// The C runtime's heap decommits most freed blocks itself; _heapmin returns
// what it still holds.
void ReturnFreeMemory() { _heapmin(); }

}  // namespace platform
