/*
 * Trims glibc's heap, asking for no slack to stay at its top.
 */
#include "base/FreedMemory.h"

#include <malloc.h>

void ReleaseFreedMemory() { malloc_trim(0); }
