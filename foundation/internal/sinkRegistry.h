// The registered sinks, and the delivery of a report to them.
//
// Library-internal (LqDiagnosticMgr's AddSink, RemoveSink and posts use it);
// the header is not installed.
//
// The sinks are an immutable list, published through one atomic pointer: a
// change copies the list and publishes the copy. A post reads the pointer and
// calls the sinks without any lock. To know when no post is still calling a
// removed sink, or still reading a replaced list, a post counts itself in
// one of two reader counts for the time it delivers, the one that the
// current epoch names; a change flips the epoch and waits for the other count
// to drain, twice, so that every post that can have seen the old list has
// finished (the two counts let the change wait for posts that began before
// it without waiting for those that begin after). Each count is sharded over
// cache lines by thread, so posting threads share no line. Changes are
// serialised by a writer lock; a post takes no lock.
//
// A sink that adds or removes a sink from inside Receive would wait for its
// own post: such a change is deferred to the end of that post's delivery and
// made before the post returns. A report posted from inside Receive goes to
// the standard error sink alone, if it is registered, and not through the
// list again, so no sink is re-entered and nothing recurses.
//
// fork: a child handler resets the reader counts to the forking thread's own
// share (the other threads do not exist in the child), and the writer lock is
// fork-safe (forkSafeMutex.h), so the child can post, add and remove.

#ifndef LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H
#define LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H

#include "foundation/diagnosticSink.h"

// Calls every registered sink with report, in the order they were added,
// each with errno set to posterErrno. May throw std::bad_alloc from a change
// that a sink deferred.
void Lq_DeliverReport(const LqDiagnostic& report, int posterErrno);

// Adds sink at the end of the list; a sink on the list already, or null, is
// left as it is. Returns once every later post will call it.
void Lq_AddSink(LqDiagnosticSink* sink);

// Removes sink from the list, if it is there. Returns once no post calls it
// any more, and none will.
void Lq_RemoveSink(LqDiagnosticSink* sink);

#endif // LQ_FOUNDATION_INTERNAL_SINK_REGISTRY_H
