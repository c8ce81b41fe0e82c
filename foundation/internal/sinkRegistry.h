// The registered sinks, and the delivery of a report to them.
//
// Library-internal (LqDiagnosticMgr's AddSink, RemoveSink and posts use it);
// the header is not installed.
//
// The sinks are an immutable list of slots, one slot per registered sink,
// published through one atomic pointer: a change copies the list and
// publishes the copy. A post reads the pointer and calls the sinks without
// any lock. It tells the writers what it does in a delivery record of its
// own, a cache line that no other post writes (hazard pointers):
//
// - which list it reads, so that a replaced list is freed only once no post
//   reads it; a list that a stalled post still reads is freed by a later
//   change, and nobody waits for it;
// - which sink it calls, announced before it checks that the sink is still
//   registered, so that a removal, which clears the slot before it looks at
//   the records, either stops the call or sees it and waits for it to end.
//
// So a removal waits for the calls in flight into the sink it removes and
// for nothing else, an addition waits for no post, and no change waits while
// it holds a lock: the writer lock covers only the copy and publication of a
// list, which never block, and a fork takes it. A stalled sink holds back
// its own posts and the removal of itself, nothing else.
//
// Inside Receive: a change takes effect at once, for the delivery in
// progress too (it skips a sink removed meanwhile). A removal of the sink
// being called on this thread (a sink removing itself) waits for no call:
// the calls that have started may finish, no later one starts. A report
// posted from inside Receive goes to the standard error sink alone, if the
// delivery's list has it, and not through the list again, so no sink is
// re-entered and nothing recurses.
//
// fork: a child handler frees the delivery records of the threads that the
// child does not have (their posts will never end), and the writer lock is a
// fork-safe mutex taken around the fork, so the child can post, add and
// remove. A delivery in progress on the forking thread (a sink that forks)
// goes on in the child with its record.

#ifndef LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H
#define LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H

#include "foundation/diagnosticSink.h"

#if defined(LQ_FOUNDATION_TEST_HOOKS)
// Test builds only (the library's sources compiled into a test with this
// definition): functions that a post calls at the points where a change of
// the sinks can overtake it, so that a test can stop it there; null for
// none. Set while no post runs.
struct Lq_SinkRegistryTestHooks {
    // After the post read the published list, before it stores its hazard.
    void (*beforeHazard)() = nullptr;
    // After the post saw a sink registered, before it announces the call.
    void (*beforeAnnouncement)() = nullptr;
};
extern Lq_SinkRegistryTestHooks lq_sinkRegistryTestHooks;
#define LQ_SINK_REGISTRY_HOOK(name) \
    (lq_sinkRegistryTestHooks.name ? lq_sinkRegistryTestHooks.name() : (void)0)
#else
#define LQ_SINK_REGISTRY_HOOK(name) ((void)0)
#endif

// Calls every registered sink with report, in the order they were added,
// each with errno set to posterErrno. Throws std::bad_alloc, before any sink
// is called, only when the thread has no delivery record and none can be
// allocated.
void Lq_DeliverReport(const LqDiagnostic& report, int posterErrno);

// Adds sink at the end of the list for the reports of the given kinds; a
// sink on the list already keeps its place and gets these kinds; null is
// left out. Returns once every later post will call it for these kinds;
// waits for no post. Strong guarantee: on std::bad_alloc nothing changed.
void Lq_AddSink(LqDiagnosticSink* sink, LqDiagnosticKinds kinds);

// Removes sink from the list, if it is there, and waits for the calls into
// it in flight on other threads (whether it was on the list or not), unless
// the calling thread is itself inside a call into it. Returns once no post
// on another thread calls it any more, and none will.
void Lq_RemoveSink(LqDiagnosticSink* sink);

#endif // LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H
