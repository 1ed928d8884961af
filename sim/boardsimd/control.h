// The control socket of boardsimd: a Unix stream socket on which every line is
// one request ("<device> <word>..." or "sim <verb>") answered by one line.
#pragma once

#include "device.h"

#include <functional>
#include <string>
#include <vector>

namespace boardsim {

// One mounted device as the control server sees it.
struct ControlTarget {
    const Device *device;
    void *state;
};

struct ControlServer;

// Binds and listens on path (a stale socket file there is replaced) and starts
// the accept thread. on_quit runs on a control thread once "sim quit" has been
// answered. nullptr (after a message on stderr) if the socket cannot be set up.
ControlServer *control_start(const std::string &path, std::vector<ControlTarget> targets,
                             std::function<void()> on_quit);

// Stops accepting, ends every connection (a request being served finishes
// first), joins the threads and removes the socket file.
void control_stop(ControlServer *server);

// Splits a request line at single spaces: "a  b" is {"a", "", "b"}.
std::vector<std::string> split_request(const std::string &line);

} // namespace boardsim
