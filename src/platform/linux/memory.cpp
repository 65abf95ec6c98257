#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// glibc keeps freed memory in each thread's arena; malloc_trim releases the
// whole free pages of every arena, not only the top of the main heap.
void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace platform
