// Placeholder until the eeprom device lands: mounts an empty directory.
#include "device.h"

namespace boardsim {

static const fuse_lowlevel_ops eeprom_ops = {};
static int eeprom_state;

const Device eeprom_device = {
    "eeprom",
    &eeprom_ops,
    [](const Options &) -> void * { return &eeprom_state; },
    [](void *, fuse_session *) {},
    [](void *, const std::vector<std::string> &) { return ControlReply{false, "not implemented"}; },
    [](void *) {},
};

} // namespace boardsim
