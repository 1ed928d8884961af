// Placeholder until the gpio device lands: mounts an empty directory.
#include "device.h"

namespace boardsim {

static const fuse_lowlevel_ops gpio_ops = {};
static int gpio_state;

const Device gpio_device = {
    "gpio",
    &gpio_ops,
    [](const Options &) -> void * { return &gpio_state; },
    [](void *, fuse_session *) {},
    [](void *, const std::vector<std::string> &) { return ControlReply{false, "not implemented"}; },
    [](void *) {},
};

} // namespace boardsim
