/*
 * Turns text written to the GPIO attribute files into changes of a Line, and a Line back into the
 * text that reads return. gpio_write in gpio_fs.cpp calls the stores, which return the byte count
 * taken or a negative errno, and gpio_read reaches the shows through show(). Nothing here locks,
 * so callers hold GpioState::mu. Level changes from outside go through drive_level(), whose true
 * result obliges the caller to run wake_pollers() before letting go of that lock.
 */
#include "gpio_model.h"

#include "devutil.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace boardsim::gpio {

const char *edge_name(int edge)
{
    switch (edge) {
    case kEdgeFalling: return "falling";
    case kEdgeRising: return "rising";
    case kEdgeBoth: return "both";
    default: return "none";
    }
}

void Model::log(const std::string &file, int line, const char *op, std::string text, int err)
{
    oplog.push_back(OpLogEntry{realtime_ns(), file, line, op, std::move(text), err});
    if (oplog.size() > kOplogMax)
        oplog.pop_front();
}

// _kstrtoull: the radix fix-up of base 0, digits up to the first one the base
// lacks, then at most one newline and nothing else.
static int parse_unsigned(const char *s, unsigned long long *result)
{
    unsigned base;
    if (s[0] == '0') {
        // "0x1f" is read as hex and "017" as octal, giving 15. A bare "0x" stays octal, stops at
        // the x and ends as -EINVAL. strchr also matches the terminating NUL, hence the separate
        // test for it.
        bool hex_prefix = (s[1] == 'x' || s[1] == 'X') &&
                          std::strchr("0123456789abcdefABCDEF", s[2]) != nullptr && s[2] != '\0';
        base = hex_prefix ? 16 : 8;
        if (hex_prefix)
            s += 2;
    } else {
        base = 10;
    }
    unsigned long long value = 0;
    unsigned digits = 0;
    bool overflow = false;
    for (;; s++) {
        unsigned c = static_cast<unsigned char>(*s);
        unsigned lc = c | 0x20;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            digit = lc - 'a' + 10;
        else
            break;
        // "08" stops here at the 8, which then fails the end-of-text check with -EINVAL.
        if (digit >= base)
            break;
        // Tests before multiplying, since the product itself would wrap. Scanning goes on after an
        // overflow, and -ERANGE then wins over any trailing garbage.
        if (value > (ULLONG_MAX - digit) / base)
            overflow = true;
        value = value * base + digit;
        digits++;
    }
    if (overflow)
        return -ERANGE;
    if (digits == 0)
        return -EINVAL;
    if (*s == '\n')
        s++;
    if (*s != '\0')
        return -EINVAL;
    *result = value;
    return 0;
}

int kstrtol(const std::string &text, long *result)
{
    const char *s = text.c_str();
    unsigned long long magnitude;
    if (s[0] == '-') {
        int r = parse_unsigned(s + 1, &magnitude);
        if (r < 0)
            return r;
        // The subtraction wraps modulo 2^64, so "-5" becomes -5 when seen as signed. A positive
        // result means the magnitude was above 2^63; "-0" passes as 0.
        if (static_cast<long long>(0 - magnitude) > 0)
            return -ERANGE;
        *result = static_cast<long>(0 - magnitude);
        return 0;
    }
    if (s[0] == '+')
        s++;
    int r = parse_unsigned(s, &magnitude);
    if (r < 0)
        return r;
    if (static_cast<long long>(magnitude) < 0)
        return -ERANGE;
    *result = static_cast<long>(magnitude);
    return 0;
}

// Equal apart from one final newline on either side: "in\n" matches "in", "in\n\n" does not.
bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    if (!*a && *b == '\n' && !b[1])
        return true;
    if (*a == '\n' && !a[1] && !*b)
        return true;
    return false;
}

// Sets *line_out to -1 until a valid number is parsed, so gpio_write logs the line even when the
// store then fails with -EBUSY, and -1 for bad text.
static long line_from_text(const std::string &text, int *line_out)
{
    *line_out = -1;
    long number;
    int r = kstrtol(text, &number);
    if (r < 0)
        return r;
    if (number < 0 || number >= kLines)
        return -EINVAL;
    *line_out = static_cast<int>(number);
    return 0;
}

long export_store(Model &m, const std::string &text, int *line_out)
{
    long r = line_from_text(text, line_out);
    if (r < 0)
        return r;
    Line &l = m.lines[*line_out];
    if (l.exported || l.claimed)
        return -EBUSY;
    l.exported = true;
    l.has_edge_file = l.can_irq;
    l.active_low = false;
    l.edge = kEdgeNone;
    // Makes files opened under an earlier export stale and voids attributes kept from it.
    // Direction, level and event counter carry over from before.
    l.instance++;
    l.exported_at = realtime_ns();
    return static_cast<long>(text.size());
}

long unexport_store(Model &m, const std::string &text, int *line_out)
{
    long r = line_from_text(text, line_out);
    if (r < 0)
        return r;
    Line &l = m.lines[*line_out];
    // A driver's line was never exported through sysfs, so it cannot be
    // unexported through it either.
    if (!l.exported)
        return -EINVAL;
    l.exported = false;
    l.has_edge_file = false;
    l.active_low = false;   // freeing the line clears its flags...
    l.edge = kEdgeNone;     // ...and the interrupt
    return static_cast<long>(text.size());
}

static void record_output(Line &l, int level)
{
    l.level = level;
    l.history.emplace_back(realtime_ns(), level);
    if (l.history.size() > kHistoryMax)
        l.history.erase(l.history.begin());
}

// gpiod_direction_output_raw: the level is physical, active_low plays no
// part, and unlike gpiod_direction_output it does not refuse a line whose
// interrupt is requested: the edge setting stays, and nothing the line then
// drives is an edge for its pollers.
static long to_output(Line &l, int level)
{
    l.out = true;
    record_output(l, level);
    return 0;
}

long direction_store(Model &m, int line, const std::string &text)
{
    Line &l = m.lines[line];
    const char *s = text.c_str();
    long r;
    if (sysfs_streq(s, "high"))
        r = to_output(l, 1);
    else if (sysfs_streq(s, "out") || sysfs_streq(s, "low"))
        r = to_output(l, 0);
    else if (sysfs_streq(s, "in")) {
        // The level is kept, so the line goes on reading what it last drove until something
        // changes it.
        l.out = false;
        r = 0;
    } else
        r = -EINVAL;
    return r < 0 ? r : static_cast<long>(text.size());
}

long value_store(Model &m, int line, const std::string &text)
{
    Line &l = m.lines[line];
    // Comes before parsing, so even malformed text gets -EPERM on an input.
    if (!l.out)
        return -EPERM;
    size_t size = text.size();
    long value;
    // The kernel's fast path for "0", "1\n" and the like, then kstrtol.
    if (size <= 2 && text[0] >= '0' && text[0] <= '9' && (size == 1 || text[1] == '\n')) {
        value = text[0] - '0';
    } else {
        int r = kstrtol(text, &value);
        if (r < 0)
            return r;
    }
    // Any nonzero value counts as 1. With active_low set, writing "1" gives true != true, so the
    // line is driven to 0.
    record_output(l, (value != 0) != l.active_low ? 1 : 0);
    return static_cast<long>(size);
}

long edge_store(Model &m, int line, const std::string &text)
{
    static const struct {
        const char *name;
        int flags;
    } triggers[] = {
        {"none", kEdgeNone}, {"falling", kEdgeFalling}, {"rising", kEdgeRising}, {"both", kEdgeBoth},
    };
    Line &l = m.lines[line];
    int flags = -1;
    for (const auto &t : triggers)
        if (sysfs_streq(text.c_str(), t.name)) {
            flags = t.flags;
            break;
        }
    if (flags < 0)
        return -EINVAL;
    if (flags != l.edge) {
        // The old setting is dropped before the new one is tried: on an output with "rising" set,
        // writing "both" returns -EIO and leaves "none". Rewriting the current setting skips all
        // this and succeeds.
        l.edge = kEdgeNone;
        if (flags != kEdgeNone && l.out)
            return -EIO;  // gpiochip_lock_as_irq refuses an output
        l.edge = flags;
    }
    return static_cast<long>(text.size());
}

long active_low_store(Model &m, int line, const std::string &text)
{
    long value;
    int r = kstrtol(text, &value);
    if (r < 0)
        return r;
    // Changes only how the level is read and written; the physical level stays and no event is
    // raised.
    m.lines[line].active_low = value != 0;
    return static_cast<long>(text.size());
}

std::string direction_show(const Line &l) { return l.out ? "out\n" : "in\n"; }

int logical_value(const Line &l) { return l.level ^ (l.active_low ? 1 : 0); }

int value_show(Line &l, std::string *text)
{
    // Each injected failure uses up one count, after which reads work again.
    if (l.fail_reads > 0) {
        l.fail_reads--;
        return -l.fail_errno;
    }
    *text = logical_value(l) ? "1\n" : "0\n";
    return 0;
}

std::string edge_show(const Line &l) { return std::string(edge_name(l.edge)) + "\n"; }

std::string active_low_show(const Line &l) { return l.active_low ? "1\n" : "0\n"; }

bool drive_level(Line &l, int level)
{
    if (l.level == level)
        return false;
    // Stored before the edge checks, so a change that is not reported still shows in the next
    // read.
    l.level = level;
    if (!l.exported || l.out || l.edge == kEdgeNone)
        return false;
    // Edges are judged on the logical value: with active_low set, a physical drop from 1 to 0 is a
    // rising edge.
    int wanted = logical_value(l) ? kEdgeRising : kEdgeFalling;
    if (!(l.edge & wanted))
        return false;
    // Open value files now hold an older count, so gpio_poll reports POLLPRI until each has read
    // again.
    l.event++;
    return true;
}

} // namespace boardsim::gpio
