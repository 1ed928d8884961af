// State shared by the GPIO device's filesystem (gpio_fs.cpp), its control
// verbs and the edge-train threads (gpio_control.cpp). Everything here is
// guarded by GpioState::mu.
#pragma once

#include "device.h"
#include "gpio_model.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace boardsim::gpio {

// One open() of an attribute file: kernfs's open file with its own copy of
// the node's event counter and the page a read at offset 0 produced.
struct OpenFile {
    int kind = 0;
    int index = -1;       // line or chip number
    bool is_value = false;  // a line's value file
    uint64_t instance = 0;  // the export the file was opened under
    uint64_t event = 0;
    bool has_shown = false;
    std::string shown;
    fuse_pollhandle *ph = nullptr;  // latest handle the kernel asked to notify
};

// A node's mode, owner and times after a chmod, chown, utimes or truncate,
// as kernfs keeps them on the node (kernfs_iattrs). A line's files are made
// afresh at each export, so the entry of an earlier export (another
// instance) no longer counts.
struct NodeAttr {
    mode_t perm = 0;  // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t instance = 0;
    int64_t atime = 0, mtime = 0, ctime = 0;  // CLOCK_REALTIME ns
};

struct Train {
    uint64_t id;
    int line;
    long count;
    long period_us;
    // Closed loop: after a toggle that woke the line's pollers, the next one
    // waits until this many open value files have read the line since then
    // (0: paced by the period alone), for at most stall_ms.
    int handshake = 0;
    long stall_ms = 0;
    std::vector<int64_t> times;  // CLOCK_REALTIME ns of every toggle
    long edges = 0;     // toggles that woke the pollers
    long unread = 0;    // of those, the ones that came while no open value
                        // file had read the line since the edge before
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
    std::map<uint64_t, NodeAttr> attrs;  // by inode: the nodes a setattr changed

    // Edge trains: the latest one of each line, and every running thread.
    // cv wakes a closed-loop train when its line's value file is read, and
    // the waiters of a train when it ends or the device stops.
    std::condition_variable cv;
    bool stopping = false;
    std::vector<int> train_cpus;  // CPUs the train threads run on (empty: any)
    uint64_t next_train_id = 1;
    std::shared_ptr<Train> trains[kLines];
    std::list<std::pair<std::shared_ptr<Train>, std::thread>> train_threads;
};

// Wakes every poller of the line's value file. Call with mu held after
// drive_level() reported an edge.
void wake_pollers(GpioState &s, int line);

// How many open value files of the line have read it since its latest edge
// (mu held).
int readers_since_edge(const GpioState &s, int line);

ControlReply control(GpioState &s, const std::vector<std::string> &words);

// Marks the device as stopping: running trains end and waiters return.
void quiesce(GpioState &s);

// Ends the train threads and joins them.
void stop_trains(GpioState &s);

} // namespace boardsim::gpio
