#pragma once
// Ctrl-C during the block-wise passes, which run without the GIL so that a
// process's threads can run blocks side by side.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "SRM.h"

namespace zelk::blocks {

namespace py = pybind11;

// The stop request of a pass run without the GIL, made with the GIL held.
// Python runs signal handlers in its main thread alone, so other threads never
// take the GIL to ask. The main thread asks at most every 50 ms: taking the GIL
// back from a thread that runs Python code can wait a switch interval (5 ms),
// too long to pay every 2^16 pairs. A handler that raised leaves its exception
// set, and the answer true stops the run.
inline StopRequest signalPoll() {
    const py::object mainThread = py::module_::import("threading").attr("main_thread")();
    const bool inMain = mainThread.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    return [inMain, last = std::chrono::steady_clock::now()]() mutable {
        if (!inMain) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(50)) {
            return false;
        }
        last = now;
        const py::gil_scoped_acquire held;
        return PyErr_CheckSignals() != 0;
    };
}

// Counts the passes' own work and asks the stop request as often as the
// engine does, so that Ctrl-C also ends the walks around the engine's run.
class Progress {
public:
    explicit Progress(const StopRequest &stop) : stop(stop) {}

    void operator()(std::int64_t work) {
        done += work;
        if (done >= std::int64_t{1} << 16) {
            done = 0;
            if (stop()) {
                throw Interrupted();
            }
        }
    }

private:
    const StopRequest &stop;
    std::int64_t done = 0;
};

}  // namespace zelk::blocks
