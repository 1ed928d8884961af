// One simulated device family of the board. boardsimd mounts every device as
// its own FUSE session under <mount>/<name>/ and runs that session's loop in a
// thread of its own (single-threaded: the device's FUSE handlers never run
// concurrently with each other, but they do run concurrently with control
// requests and with any thread the device starts itself, so a device guards its
// state with its own mutex).
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <map>
#include <string>
#include <vector>

namespace boardsim {

struct I2cBus;

// Command-line options of boardsimd: every "--key=value" argument except
// --mount and --control, keyed without the leading dashes ("eeprom-image").
using Options = std::map<std::string, std::string>;

// The answer to one control request. text is a single line without line feed
// (JSON is welcome for structured answers); on failure it says why.
struct ControlReply {
    bool ok;
    std::string text;
};

// What more than one device drives. boardsimd makes the parts before any
// device and frees them after the last one is gone.
struct SharedParts {
    // The EEPROM's bus 5 with its AT24C02: the at24 driver's contents file
    // (the eeprom device) and i2c-dev's /dev/i2c-5 (the i2c device) both
    // send their transfers over it.
    I2cBus *eeprom_bus = nullptr;
};

struct Device {
    // Mount subdirectory and control-socket prefix: "gpio", "eeprom", "i2c".
    const char *name;
    // The device's filesystem. Its handlers get the device state as
    // fuse_req_userdata(req).
    const fuse_lowlevel_ops *ops;
    // Builds the device state from the options and the shared parts;
    // nullptr (after a message on stderr) makes boardsimd fail to start.
    void *(*create)(const Options &opts, SharedParts &parts);
    // Called once the session exists and before its loop starts, so that the
    // device can send poll and invalidation notifications.
    void (*attach)(void *state, fuse_session *se);
    // One control request: the words after the device name, split at single
    // spaces. Runs on a control thread.
    ControlReply (*control)(void *state, const std::vector<std::string> &words);
    // At shutdown, before the control connections are ended: a control
    // request that is waiting on the device must return now. May be nullptr.
    void (*quiesce)(void *state);
    // After the session loop has ended and the mount is gone.
    void (*destroy)(void *state);
};

extern const Device gpio_device;
extern const Device eeprom_device;
extern const Device i2c_device;

} // namespace boardsim
