// ThreadOwner.h - which object's own thread the caller runs on. Each thread an engine starts
// (and joins when it disconnects) marks itself with its owner at its start, so that a call made
// from one of them - from inside a callback - that would wait for that very thread is told
// apart and refused instead of joining itself.
#ifndef TAVLEX_THREAD_OWNER_H
#define TAVLEX_THREAD_OWNER_H

namespace tavlex {

// Marks the calling thread as one of `owner`'s; for the rest of the thread's life.
void MarkThreadOwner(const void* owner);
// Whether the calling thread was marked with `owner` (never true for null).
bool RunsOnThreadOf(const void* owner);

} // namespace tavlex

#endif // TAVLEX_THREAD_OWNER_H
