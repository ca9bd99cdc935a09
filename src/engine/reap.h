// The forked workers of the parallel fits and the SIGCHLD handler.
// parallel's handler reaps its workers as they end and marks them done in
// its list of children; once another package (processx) has installed a
// handler of its own, nobody does: every finished worker stays a zombie
// until R exits, where parallel's clean-up then fails to end them. The
// caller reinstalls parallel's handler for the time of its own workers
// (it keeps the action, as bytes, from a moment it was the current one)
// and waits for exactly those workers, no other child of the process.
#ifndef VORN_ENGINE_REAP_H
#define VORN_ENGINE_REAP_H

#include <cstddef>
#include <cstdint>

namespace vorn_engine {

// The size in bytes of a signal action (0 where processes are not forked,
// on Windows, and nothing below does anything).
std::size_t sigchld_action_size();

// Copies the current SIGCHLD action to `out` (sigchld_action_size()
// bytes) and returns whether its handler lies in parallel's library.
bool sigchld_current(unsigned char* out);

// Installs the action `action` (bytes from sigchld_current()) for SIGCHLD
// and raises SIGCHLD once, so that it sees children that ended meanwhile.
void sigchld_install(const unsigned char* action);

// Waits up to `timeout` seconds in all for each of the n processes `pids`
// to end and be reaped by the installed handler; one that has ended but
// is still unreaped after `grace` seconds (at once with grace 0) is
// reaped here. A pid that is not (or no longer) a child of this process is
// passed over. Returns how many were still running at the deadline.
std::int64_t reap_children(const int* pids, std::int64_t n, double timeout,
                           double grace);

}  // namespace vorn_engine

#endif
