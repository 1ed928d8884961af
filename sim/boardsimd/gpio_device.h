// State shared by the GPIO device's filesystem (gpio_fs.cpp), its control
// verbs and the edge-train threads (gpio_control.cpp). Everything here is
// guarded by GpioState::mu.
#pragma once

#include "device.h"
#include "gpio_model.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace boardsim::gpio {

// One open() of an attribute file: kernfs's open file with its own copy of
// the node's event counter and the page a read at offset 0 produced.
struct OpenFile {
    uint64_t ino = 0;
    int kind = 0;
    int index = -1;       // line or chip number
    uint64_t instance = 0;  // the export the file was opened under
    uint64_t event = 0;
    bool has_shown = false;
    std::string shown;
    fuse_pollhandle *ph = nullptr;  // latest handle the kernel asked to notify
};

struct Train {
    uint64_t id;
    int line;
    long count;
    long period_us;
    std::vector<int64_t> times;  // CLOCK_REALTIME ns of every toggle
    bool done = false;
    std::string error;          // why it stopped early, if it did
};

struct GpioState {
    std::mutex mu;
    Model model;
    fuse_session *se = nullptr;
    bool session_alive = false;   // poll handles may be notified
    std::set<OpenFile *> files;
    int64_t started = 0;   // CLOCK_REALTIME ns: times of the fixed nodes

    // Edge trains: the latest one of each line, and every running thread.
    bool stopping = false;
    uint64_t next_train_id = 1;
    std::shared_ptr<Train> trains[kLines];
    std::list<std::pair<std::shared_ptr<Train>, std::thread>> train_threads;
};

// Wakes every poller of the line's value file. Call with mu held after
// drive_level() reported an edge.
void wake_pollers(GpioState &s, int line);

ControlReply control(GpioState &s, const std::vector<std::string> &words);

// Ends the train threads and joins them.
void stop_trains(GpioState &s);

} // namespace boardsim::gpio
