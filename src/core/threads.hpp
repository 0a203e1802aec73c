#pragma once
// Every pool and long-lived thread the program runs, with its size and why; the pools are made here, on
// first use, and live until the process ends.
//
// - runtime: one io_context run by one thread per core this process may use (its affinity mask, not the
//   machine's count; at least 2). Every task, command body and session loop runs there, and nothing there
//   waits: a wait without end goes to one of the threads below. core::Runtime, which the desktop
//   application starts.
// - blocking (kBlockingThreads): the shared pool of core::run_blocking, for work that waits a little
//   (file reads and writes, canonicalize, a pane's log).
// - log writers (kLogWriterThreads): the session logs' writers do their file work there, so starts, record
//   files and every other blocking step never wait behind a busy session's writes. Four: more did not raise
//   many sessions' throughput and kept more freed memory in their heaps after a burst.
// - log syncs (kLogSyncThreads): what waits on the disk's sync, the log's after a terminal event and at its
//   end, and every write of a record file. A sync can take tens of milliseconds; many sessions starting or
//   ending together would otherwise queue theirs behind each other on a few threads (and the log syncs
//   behind them every other session's output). Syncs of different files wait side by side here.
// - memory (kMemoryThreads): the memory files' work, so a scan that fills the shared blocking pool cannot
//   eat a start's 500 ms for its memory block.
// - toasts (1): libnotify waits for the notification service's answer, D-Bus's 25 s when the service
//   hangs, which neither a runtime thread nor the window thread may do; one thread keeps the toasts in
//   order and is libnotify's only user. At the program's end a toast still waiting holds the exit up to
//   that limit.
// - terminals (workbench/pty): two threads per open terminal, the reader, which waits on its output, and
//   the writer, which waits while its program reads no input; and one per kill while it gives the hang-up
//   its grace.
// - the reaper (1, core/process_child): waits for every child's exit, so no exit wait holds a runtime
//   thread.
// - the HTTP client's worker (1 per client, cloud/http_client): drives libcurl's multi handle.
// - the exit's deadline (1, desktop/exit): ends the process when the exit does not finish in time.
// - the main thread: GTK's main loop, the windows and the tray.
#include <boost/asio/thread_pool.hpp>

namespace velmora::core::threads {

using Pool = boost::asio::thread_pool::executor_type;

inline constexpr unsigned kBlockingThreads = 4;
inline constexpr unsigned kLogWriterThreads = 4;
inline constexpr unsigned kLogSyncThreads = 16;
inline constexpr unsigned kMemoryThreads = 2;
inline constexpr unsigned kToastThreads = 1;

// The runtime's size: the cores this process may run on, at least 2.
unsigned runtime_threads();

Pool blocking();
Pool log_writers();
Pool log_syncs();
Pool memory();
Pool toasts();

}  // namespace velmora::core::threads
