// Placeholder until the i2c device lands: mounts an empty directory.
#include "device.h"

namespace boardsim {

static const fuse_lowlevel_ops i2c_ops = {};
static int i2c_state;

const Device i2c_device = {
    "i2c",
    &i2c_ops,
    [](const Options &) -> void * { return &i2c_state; },
    [](void *, fuse_session *) {},
    [](void *, const std::vector<std::string> &) { return ControlReply{false, "not implemented"}; },
    [](void *) {},
};

} // namespace boardsim
