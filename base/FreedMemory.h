#pragma once

// Hands memory that the process has freed back to the operating system.
// The allocator keeps freed memory for later use; after a burst (the
// notices of many logins waiting in many queues) that memory would stay
// resident long after the queues were sent.
void ReleaseFreedMemory();
