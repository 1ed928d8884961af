// The I2C device's mount as a fixed inode namespace: the i2c-dev nodes of
// buses 3 and 5 and the sysfs directories of their adapters, which the board
// binds at their places:
//   i2c-3, i2c-5          at /dev/i2c-3, /dev/i2c-5                  0600
//   class/                at /sys/class/i2c-dev: i2c-N -> the adapter's i2c-dev class device
//   bus/                  at /sys/bus/i2c/devices: i2c-3, i2c-5, 5-0050 -> their devices
//   fe5c0000.i2c/, fe5e0000.i2c/   at /sys/devices/platform/<same>: the
//       controllers' platform devices, each holding its adapter i2c-N with
//       name ("rk3x-i2c", 0444), subsystem -> bus/i2c and the i2c-dev class
//       device i2c-dev/i2c-N (name, dev "89:N", device -> ../../../i2c-N,
//       subsystem -> class/i2c-dev); i2c-5 also holds the EEPROM's client
//       directory 5-0050, empty here: the EEPROM device's own mount covers it.
// Adapters are made with i2c_add_numbered_adapter under the controller's
// device, i2c-dev's class devices under the adapter (i2cdev_attach_adapter).
#pragma once

#include "device.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace boardsim {

enum class I2cNodeKind { kDir, kAttr, kLink, kDevNode };

struct I2cNode {
    fuse_ino_t parent;
    std::string name;
    I2cNodeKind kind;
    mode_t mode;       // with the file type
    std::string text;  // an attribute's text, a link's target
    int bus = -1;      // a device node's bus number
};

// The node of an inode (inode 1 is the mount's root), nullptr for none.
const I2cNode *i2c_node(fuse_ino_t ino);
// The child of that name, 0 for none.
fuse_ino_t i2c_child(fuse_ino_t parent, const char *name);
// A directory's children in inode order.
std::vector<fuse_ino_t> i2c_children(fuse_ino_t dir);

} // namespace boardsim
