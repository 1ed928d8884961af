// The GPIO lines behind the simulated sysfs GPIO class: what each attribute
// file shows and what each store does, with the kernel's parsing and error
// codes (gpiolib-sysfs, kstrtox, sysfs_streq). No locking and no FUSE here:
// the filesystem and the control verbs call in with the device mutex held.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace boardsim::gpio {

constexpr int kChips = 5;
constexpr int kLinesPerChip = 32;
constexpr int kLines = kChips * kLinesPerChip;

// Bit 0: falling, bit 1: rising, as the kernel's GPIO_IRQF_TRIGGER_* flags.
enum Edge : int { kEdgeNone = 0, kEdgeFalling = 1, kEdgeRising = 2, kEdgeBoth = 3 };

const char *edge_name(int edge);

struct Line {
    // Board wiring, kept across export and unexport.
    int level = 0;           // physical level of the pin
    bool out = false;        // direction; the pin keeps it when unexported
    bool can_irq = true;     // an edge file appears at the next export
    bool claimed = false;    // requested by a kernel driver: export is EBUSY

    // The sysfs export; reset by unexport.
    bool exported = false;
    bool has_edge_file = false;  // fixed at export, as sysfs visibility is
    bool active_low = false;
    int edge = kEdgeNone;
    uint64_t instance = 0;   // bumped by every export: older open files are stale
    int64_t exported_at = 0;   // CLOCK_REALTIME ns

    // kernfs poll counter of the value node: starts at 1, each open file
    // holds a copy starting at 0, and a matching edge increments it.
    uint64_t event = 1;

    int fail_reads = 0;      // the next this many value reads fail...
    int fail_errno = 0;      // ...with this error

    std::vector<std::pair<int64_t, int>> history;  // (CLOCK_REALTIME ns, level) driven as an output
};

struct OpLogEntry {
    int64_t t;           // CLOCK_REALTIME ns
    std::string file;    // path below the class directory: "export", "gpio5/value"
    int line;            // -1 when no line is concerned (or none was parsed)
    std::string op;      // "open", "read", "write", "poll", "close", "lookup"
    std::string text;    // bytes written, or the text a read returned
    int err;             // 0 on success, else the errno the caller got
};

struct Model {
    Line lines[kLines];
    std::deque<OpLogEntry> oplog;

    void log(const std::string &file, int line, const char *op, std::string text, int err);
};

constexpr size_t kOplogMax = 100000;
constexpr size_t kHistoryMax = 100000;

// Kernel kstrtol with base 0 over text that ends at its first NUL: optional
// sign, 0x hex / leading-0 octal / decimal, one trailing newline. 0 or
// -EINVAL / -ERANGE.
int kstrtol(const std::string &text, long *result);

// Kernel sysfs_streq: equal up to one trailing newline on either side.
bool sysfs_streq(const char *a, const char *b);

// Stores and shows of the attribute files. A store returns the byte count it
// consumed or -errno; a show returns 0 with the text or -errno. The text
// handed to a store is what one write() carried (already cut at a page).
long export_store(Model &m, const std::string &text, int *line_out);
long unexport_store(Model &m, const std::string &text, int *line_out);
long direction_store(Model &m, int line, const std::string &text);
long value_store(Model &m, int line, const std::string &text);
long edge_store(Model &m, int line, const std::string &text);
long active_low_store(Model &m, int line, const std::string &text);

std::string direction_show(const Line &l);
int value_show(Line &l, std::string *text);
std::string edge_show(const Line &l);
std::string active_low_show(const Line &l);

int logical_value(const Line &l);

// Sets a line's physical level. Returns true when this is an edge that the
// armed trigger catches (the value node's counter was incremented and the
// waiters must be woken).
bool drive_level(Line &l, int level);

} // namespace boardsim::gpio
