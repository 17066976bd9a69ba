// ThreadOwner.cpp - the mark each engine thread carries of the object it belongs to.
#include "ThreadOwner.h"

namespace tavlex {

namespace {
thread_local const void* tOwner = nullptr;
} // namespace

void MarkThreadOwner(const void* owner) { tOwner = owner; }

bool RunsOnThreadOf(const void* owner) { return owner && tOwner == owner; }

} // namespace tavlex
