#pragma once
// The live printer table of the desktop program and the runtime its
// printer work runs on. The table is created on first use, and creating it
// starts the background printer poller and the report loop; before that
// neither runs.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "printer_pair/live.hpp"

namespace bramble_native::local {

// The table, shared by every holder; the first call creates it and starts
// the poller, then the report loop, as detached tasks that run until the
// printer runtime stops.
printer_pair::Live live();

// Whether the table exists yet (and so the poller and the report loop run).
bool live_started();

// The printer runtime: a small pool of threads that runs the poller, scans,
// pairings and the in-app operations, apart from the window's own threads.
// Created on first use; stopped when the program ends (std::exit or main's
// return), before the libraries its work uses are torn down. Its threads
// end as soon as the call each is in returns, waited for at most 10 s.
boost::asio::any_io_executor executor();

}  // namespace bramble_native::local
