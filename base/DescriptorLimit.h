#pragma once

// Every connection costs a descriptor: raises the soft limit on open
// descriptors to the hard limit, so a process may hold as many as allowed.
void RaiseDescriptorLimit();
