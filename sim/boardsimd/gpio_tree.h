// The GPIO device's sysfs tree as an inode namespace: which nodes there are,
// their fixed inode numbers, names, modes and link targets, and which of
// them exist at a given moment. No FUSE requests and no locking here: the
// filesystem calls in with the device mutex held.
//
// The mount holds two trees, bound into the board at their sysfs places:
//   class/    at /sys/class/gpio:
//       export, unexport                       0200
//       gpiochipN -> ../../devices/platform/pinctrl/<bank>/gpiochip<c>/gpio/gpiochipN
//       gpioN     -> ../../devices/platform/pinctrl/<bank>/gpiochip<c>/gpio/gpioN
//   pinctrl/  at /sys/devices/platform/pinctrl: the RK3568's five GPIO banks
//       (fdd60000.gpio, fe740000.gpio, ... fe770000.gpio). Each bank's
//       platform device holds its gpio_device gpiochip<c> (c = 0..4) and a
//       class glue directory gpio/ with the chip's class device, which
//       gpiochip_sysfs_register hangs on chip->parent (the bank's device):
//       <bank>/gpio/gpiochipN/{base,ngpio,label}          0444
//       with device -> ../../../<bank>, subsystem -> ../../../../../../class/gpio.
//       The exported lines' class devices hang on the gpio_device itself
//       (gpiod_export), in its own glue directory, there while a line is:
//       <bank>/gpiochip<c>/gpio/gpioN/{direction,value,active_low}   0644,
//       and edge (0644) if N can interrupt,
//       with device -> ../../../gpiochip<c>, subsystem -> ../../../../../../../class/gpio.
//       Both kinds of class directory hold uevent (0644).
// Modes and owners start as above and follow chmod and chown, as kernfs keeps
// them on the node (a line's files start afresh at each export).
#pragma once

#include "device.h"
#include "gpio_model.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace boardsim::gpio {

enum Kind {
    kNoNode,
    kMountDir,  // the mount's root, holding class/ and pinctrl/
    kClassDir,  // class/: /sys/class/gpio
    kPinctrl,   // pinctrl/: /sys/devices/platform/pinctrl
    kExport,
    kUnexport,
    // One of each per bank (index: the bank 0..4), in inode order.
    kChipDir,
    kChipBase,
    kChipNgpio,
    kChipLabel,
    kChipUevent,
    kChipLink,       // class/gpiochipN
    kChipDevice,
    kChipSubsystem,
    kBankDir,        // pinctrl/<bank>
    kGdevDir,        // pinctrl/<bank>/gpiochip<c>
    kGdevGlueDir,    // pinctrl/<bank>/gpiochip<c>/gpio: the lines' class devices
    kBankGlueDir,    // pinctrl/<bank>/gpio: the chip's class device
    // One of each per line (index: the line 0..159), in inode order.
    kLineDir,
    kLineDirection,
    kLineValue,
    kLineEdge,
    kLineActiveLow,
    kLineUevent,
    kLineLink,       // class/gpioN
    kLineDevice,
    kLineSubsystem,
};

struct Node {
    int kind = kNoNode;
    int index = -1;
};

struct DirEntry {
    std::string name;
    Node node;
};

bool is_line_node(int kind);
bool is_dir(int kind);
bool is_link(int kind);

// Inode numbers are fixed: every node keeps its number across exports, and
// an open file tells a stale export by its instance.
Node decode(fuse_ino_t ino);
fuse_ino_t encode(Node n);

// Whether the node exists now: a line's nodes while it is exported, its
// edge file only if it could interrupt at export, a gpio_device's glue
// directory while one of its lines is.
bool node_exists(const Model &m, Node n);
mode_t node_mode(int kind);
// The node's name in its directory, and the target of a link node.
std::string node_name(Node n);
std::string link_target(Node n);
// The path below /sys/class/gpio the operation log names a node by:
// "export", "gpiochip0/label", "gpio5/value" (a device directory's own
// files under its class name).
std::string node_path(Node n);

Node parent_of(Node dir);
// The directory's entries that exist now, without "." and "..".
std::vector<DirEntry> list_dir(const Model &m, Node dir);
// The existing child of that name, or a node of kind kNoNode.
Node lookup_child(const Model &m, Node parent, const char *name);
// The line a class directory's name "gpio<decimal>" stands for, or -1.
int parse_line_dir_name(const char *name);

} // namespace boardsim::gpio
