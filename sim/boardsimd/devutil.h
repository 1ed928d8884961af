// Small helpers shared by the devices: the kernel's open-time permission
// checks, a sysfs directory's refusals, time and bus arithmetic, and the
// parsing and formatting of control words.
#pragma once

#include "device.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace boardsim {

// The errno that open(2) with these flags meets on a file of this mode, or 0.
// The ordinary owner/group/other check applies to callers other than root;
// with sysfs_rules the file must also carry some read (write) bit for a read
// (write) open, for root too, as kernfs checks at open.
int open_permission_error(fuse_req_t req, mode_t mode, int flags, bool sysfs_rules);
// The same for a file of this owner and group (the one above: the daemon's).
int open_permission_error(fuse_req_t req, mode_t mode, uid_t uid, gid_t gid, int flags, bool sysfs_rules);
// The VFS's own check (generic_permission) of access `mask` (R_OK, W_OK,
// X_OK bits) to a node of this mode and owner: EACCES or 0. Root passes
// except for X_OK on a file with no execute bit (CAP_DAC_OVERRIDE); a
// directory's X_OK is the search a lookup in it needs.
int access_error(fuse_req_t req, mode_t mode, uid_t uid, gid_t gid, bool is_dir, int mask);
// Whether the caller's group or one of its supplementary groups is gid.
bool caller_in_group(fuse_req_t req, gid_t gid);

// Replies of a sysfs directory, which takes no new names and loses none:
// creating a file is EACCES (the VFS answer for a directory without create),
// everything else EPERM (no mknod, mkdir, unlink, rmdir, symlink, rename, link).
void sysfs_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t);
void sysfs_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t);
void sysfs_unlink(fuse_req_t req, fuse_ino_t, const char *);
void sysfs_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *);
void sysfs_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned);
void sysfs_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *);
void sysfs_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *);

// A device's operations with those replies filled in: every tree here is a
// sysfs directory.
constexpr fuse_lowlevel_ops with_sysfs_refusals(fuse_lowlevel_ops ops)
{
    ops.mknod = sysfs_mknod;
    ops.mkdir = sysfs_mkdir;
    ops.unlink = sysfs_unlink;
    ops.rmdir = sysfs_unlink;
    ops.symlink = sysfs_symlink;
    ops.rename = sysfs_rename;
    ops.link = sysfs_link;
    ops.create = sysfs_create;
    return ops;
}

// CLOCK_MONOTONIC in nanoseconds, and a sleep until such a time (EINTR
// resumes it).
int64_t monotonic_ns();
void sleep_until_monotonic(int64_t ns);
// As sleep_until_monotonic, but the last stretch of up to spin_ns is spent
// polling the clock: a wake-up from sleep comes tens of microseconds late,
// which would double a wait of a hundred.
void wait_until_monotonic(int64_t ns, int64_t spin_ns);
// Time on an I2C wire of `bits` bit times at `khz` kHz, in ns.
inline int64_t wire_ns(int64_t bits, long khz) { return bits * 1000000 / khz; }

// CLOCK_REALTIME in nanoseconds, and as the control replies print it.
int64_t realtime_ns();
std::string format_time(int64_t ns);
// Parses "1712345678.25" (or any strtod form) into nanoseconds; decimal
// fractions are taken digit by digit so that a printed time reads back exactly.
bool parse_time_ns(const std::string &text, int64_t &ns);

// An errno by its symbolic name ("EIO") or its number; 0 if unknown.
int errno_from_name(const std::string &name);
// "EIO" for EIO; the number as text for an errno without a name.
std::string errno_name(int err);

// Whole-word integer in C notation (decimal, 0x hex, leading-0 octal).
bool parse_long(const std::string &text, long &value);
bool parse_double(const std::string &text, double &value);
// "0" or "1".
bool parse_flag(const std::string &text, bool &flag);
// The option `key` as a number in [lo, hi] into value (left as it is when
// the option is absent); false, after a message on stderr, when it is not.
bool option_long(const Options &opts, const char *key, long lo, long hi, long &value);

// "N[,N...]" or ranges "A-B" of CPU numbers, each one this process may run on.
// False, with the reason in *why, otherwise.
bool parse_cpu_list(const std::string &text, std::vector<int> *cpus, std::string *why);
// Binds a thread to the CPUs (nothing for an empty list).
void pin_thread(std::thread &thread, const std::vector<int> &cpus);

std::string hex_encode(const uint8_t *data, size_t len);
bool hex_decode(const std::string &text, std::vector<uint8_t> &out);

inline ControlReply reply_ok(std::string text = "") { return {true, std::move(text)}; }
inline ControlReply reply_error(std::string text) { return {false, std::move(text)}; }

} // namespace boardsim
