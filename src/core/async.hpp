#pragma once
// The async layer: the runtime, cancellation, locks that can be held across co_await, channels and
// time. Everything here is safe with many worker threads running one io_context.
#include "core/async_channel.hpp"
#include "core/async_runtime.hpp"
#include "core/async_semaphore.hpp"
#include "core/async_sync.hpp"
#include "core/async_time.hpp"
