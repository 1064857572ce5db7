#pragma once

// Clang's thread-safety annotations: which lock guards a field, which a
// function needs held or must not hold, what takes and gives back a lock.
// The clang build checks them (-Wthread-safety); with other compilers they
// are empty. See platform/Mutex.h for the lock types they go with.

#if defined(__clang__)
#define RZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RZV_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (a capability named x, e.g. "mutex").
#define CAPABILITY(x) RZV_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY RZV_THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with the lock held.
#define GUARDED_BY(x) RZV_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points at is guarded by the lock.
#define PT_GUARDED_BY(x) RZV_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock field: taken after / before the given locks.
#define ACQUIRED_AFTER(...) RZV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RZV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds the locks / must not hold them.
#define REQUIRES(...) RZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes / gives back the locks (none named: this one).
#define ACQUIRE(...) RZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) RZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it checks (at run time) that the lock is held.
#define ASSERT_CAPABILITY(x) RZV_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the given lock.
#define RETURN_CAPABILITY(x) RZV_THREAD_ANNOTATION(lock_returned(x))
// On a function: not checked (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS RZV_THREAD_ANNOTATION(no_thread_safety_analysis)
