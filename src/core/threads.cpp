#include "core/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velmora::core::threads {

namespace {

// The cores this process may run on (a CPU set or affinity mask can allow fewer than the machine has):
// threads past them only take turns on the same cores.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

// Each pool made on its first use, so a program or test that never asks for one runs none of its threads.
template <unsigned Size, class Name>
Pool pool_of() {
    static boost::asio::thread_pool pool(Size);
    return pool.get_executor();
}

}  // namespace

unsigned runtime_threads() { return std::max(2u, usable_cores()); }

Pool blocking() { return pool_of<kBlockingThreads, struct Blocking>(); }
Pool log_writers() { return pool_of<kLogWriterThreads, struct LogWriters>(); }
Pool log_syncs() { return pool_of<kLogSyncThreads, struct LogSyncs>(); }
Pool memory() { return pool_of<kMemoryThreads, struct Memory>(); }
Pool toasts() { return pool_of<kToastThreads, struct Toasts>(); }

}  // namespace velmora::core::threads
