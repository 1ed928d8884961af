/*
 * Does the work the simulated devices have in common: refusing changes to a directory, checking a
 * caller's access, keeping time, and turning text into values and back. No state is kept between
 * calls, so the functions can be used from FUSE and control threads alike. The permission checks
 * return an errno or 0 and leave the reply to the caller, while the refusals answer the request
 * themselves. The parsers return false on bad text. parse_long carries the other integer parsers,
 * and parse_double is the fallback of parse_time_ns.
 */
#include "devutil.h"

#include <pthread.h>
#include <sched.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace boardsim {

void sysfs_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
void sysfs_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { fuse_reply_err(req, EPERM); }
// Serves rmdir too, which has the same signature; with_sysfs_refusals installs it for both.
void sysfs_unlink(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void sysfs_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void sysfs_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned)
{
    fuse_reply_err(req, EPERM);
}
void sysfs_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void sysfs_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *) { fuse_reply_err(req, EACCES); }

bool caller_in_group(fuse_req_t req, gid_t gid)
{
    if (fuse_req_ctx(req)->gid == gid)
        return true;
    // A caller's supplementary groups, as in_group_p counts them; a list
    // the kernel cannot give (a caller that is gone) counts as none.
    std::vector<gid_t> groups(64);
    int n = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    // The call returns how many groups there are, even if more than fit. With 100 groups the first
    // call returns 100 for 64 places, so the list grows to 100 and is fetched again. The loop
    // below checks both bounds, because the count may have changed in between or be a negative
    // error.
    if (n > static_cast<int>(groups.size())) {
        groups.resize(static_cast<size_t>(n));
        n = fuse_req_getgroups(req, n, groups.data());
    }
    for (int i = 0; i < n && i < static_cast<int>(groups.size()); i++)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

int open_permission_error(fuse_req_t req, mode_t mode, uid_t uid, gid_t gid, int flags, bool sysfs_rules)
{
    int acc = flags & O_ACCMODE;
    bool want_read = acc == O_RDONLY || acc == O_RDWR;
    // O_TRUNC asks for no more than the write access it comes with.
    bool want_write = acc == O_WRONLY || acc == O_RDWR;
    const fuse_ctx *ctx = fuse_req_ctx(req);
    if (ctx->uid != 0) {
        // Only one class counts, the first that matches, and the shift brings its three bits to
        // the bottom. An owner of a file with mode 0044 gets bits 0 and is refused a read,
        // although everyone else may read it.
        mode_t bits = ctx->uid == uid ? (mode >> 6) : caller_in_group(req, gid) ? (mode >> 3) : mode;
        if ((want_read && !(bits & 4)) || (want_write && !(bits & 2)))
            return EACCES;
    }
    // Applies after the ordinary check and to root as well: a file of mode 0200 has no read bit at
    // all, so even root gets EACCES for a read.
    if (sysfs_rules) {
        if ((want_read && !(mode & (S_IRUSR | S_IRGRP | S_IROTH))) ||
            (want_write && !(mode & (S_IWUSR | S_IWGRP | S_IWOTH))))
            return EACCES;
    }
    return 0;
}

int access_error(fuse_req_t req, mode_t mode, uid_t uid, gid_t gid, bool is_dir, int mask)
{
    mask &= R_OK | W_OK | X_OK;
    const fuse_ctx *ctx = fuse_req_ctx(req);
    if (ctx->uid == 0)
        return (mask & X_OK) && !is_dir && !(mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? EACCES : 0;
    mode_t bits = ctx->uid == uid ? (mode >> 6) : caller_in_group(req, gid) ? (mode >> 3) : mode;
    // R_OK, W_OK and X_OK are 4, 2 and 1, the same values as the mode bits, so the mask compares
    // directly, and all its bits must be granted. A group member asking for read and write (6) on
    // mode 0640 has only 4 and is refused. An empty mask passes.
    return (bits & mode_t(mask)) == mode_t(mask) ? 0 : EACCES;
}

int open_permission_error(fuse_req_t req, mode_t mode, int flags, bool sysfs_rules)
{
    return open_permission_error(req, mode, geteuid(), getegid(), flags, sysfs_rules);
}

bool parse_cpu_list(const std::string &text, std::vector<int> *cpus, std::string *why)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-');
        long lo, hi;
        // Without a dash both halves are the whole item, so "3" gives lo = hi = 3, while "2-4"
        // gives 2 and 4. An empty item or "-1" fails, as the text before the dash is empty. The
        // CPU_SETSIZE bound keeps the set lookups below in range.
        if (!parse_long(item.substr(0, dash), lo) ||
            !parse_long(dash == std::string::npos ? item : item.substr(dash + 1), hi) || lo < 0 || hi < lo ||
            hi >= CPU_SETSIZE) {
            *why = "\"" + item + "\" is not a CPU number or range A-B";
            return false;
        }
        for (long c = lo; c <= hi; c++) {
            if (!CPU_ISSET(static_cast<int>(c), &allowed)) {
                *why = "CPU " + std::to_string(c) + " is not one this process may run on (" +
                       std::to_string(CPU_COUNT(&allowed)) + " allowed)";
                return false;
            }
            // Appended as the text is read: after a failure *cpus may hold the CPUs of earlier
            // items, and a CPU named twice is in it twice.
            cpus->push_back(static_cast<int>(c));
        }
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

void pin_thread(std::thread &thread, const std::vector<int> &cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_monotonic(int64_t ns)
{
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait, and a
    // time already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void wait_until_monotonic(int64_t ns, int64_t spin_ns)
{
    // For a wait of 200000 ns with spin_ns 50000, the thread sleeps 150000 and polls the rest. A
    // wait no longer than spin_ns is polled throughout.
    if (ns - monotonic_ns() > spin_ns)
        sleep_until_monotonic(ns - spin_ns);
    while (monotonic_ns() < ns) {
    }
}

int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string format_time(int64_t ns)
{
    char buf[48];
    // The sign is printed apart because whole seconds of -500000000 ns divide to 0 and would lose
    // it; this way the text is "-0.500000000".
    const char *sign = ns < 0 ? "-" : "";
    int64_t a = ns < 0 ? -ns : ns;
    std::snprintf(buf, sizeof buf, "%s%lld.%09lld", sign, (long long)(a / 1000000000), (long long)(a % 1000000000));
    return buf;
}

bool parse_time_ns(const std::string &text, int64_t &ns)
{
    // Times up to here keep every difference of two of them within int64_t.
    constexpr int64_t kMaxSecs = 4000000000;
    // Plain "[-]digits[.digits]" exactly; anything else through strtod.
    size_t i = 0;
    bool neg = i < text.size() && text[i] == '-';
    if (neg)
        i++;
    size_t int_start = i;
    int64_t secs = 0;
    // Stopping once secs passes kMaxSecs keeps the multiplication far from overflow, however many
    // digits follow.
    while (i < text.size() && std::isdigit((unsigned char)text[i]) && secs <= kMaxSecs)
        secs = secs * 10 + (text[i++] - '0');
    bool plain = i > int_start && secs <= kMaxSecs;
    int64_t frac = 0;
    if (plain && i < text.size() && text[i] == '.') {
        i++;
        int64_t scale = 100000000;
        while (i < text.size() && std::isdigit((unsigned char)text[i])) {
            // "1.25" adds 2 * 100000000 and 5 * 10000000, giving 1250000000 ns in all. After nine
            // digits scale is 0, so further ones are accepted but add nothing. A double could not
            // do this: at present-day epoch times its steps are over 200 ns.
            frac += (text[i++] - '0') * scale;
            scale /= 10;
        }
    }
    if (plain && i == text.size()) {
        ns = (secs * 1000000000 + frac) * (neg ? -1 : 1);
        return true;
    }
    double d;
    if (!parse_double(text, d) || !(std::fabs(d) <= double(kMaxSecs)))
        return false;
    ns = int64_t(std::llround(d * 1e9));
    return true;
}

int errno_from_name(const std::string &name)
{
    long n;
    // A number is taken as it is from 1 to 4095, the range of errno values the Linux kernel can
    // return. Others give 0, the mark for unknown.
    if (parse_long(name, n))
        return n > 0 && n < 4096 ? int(n) : 0;
    for (int e = 1; e < 200; e++) {
        // Numbers without a name give a null pointer. Each number has one name here, so an alias
        // such as EWOULDBLOCK is not found, but EAGAIN is.
        const char *s = strerrorname_np(e);
        if (s && name == s)
            return e;
    }
    return 0;
}

std::string errno_name(int err)
{
    const char *s = strerrorname_np(err);
    return s ? s : std::to_string(err);
}

bool parse_long(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. value is overwritten even when the text is then refused.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool parse_double(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

bool parse_flag(const std::string &text, bool &flag)
{
    if (text != "0" && text != "1")
        return false;
    flag = text == "1";
    return true;
}

bool option_long(const Options &opts, const char *key, long lo, long hi, long &value)
{
    auto it = opts.find(key);
    if (it == opts.end())
        return true;
    // Parsed into a local, so that the caller's default survives a bad option.
    long v;
    if (!parse_long(it->second, v) || v < lo || v > hi) {
        std::fprintf(stderr, "boardsimd: --%s takes a number from %ld to %ld, not \"%s\"\n", key, lo, hi,
                     it->second.c_str());
        return false;
    }
    value = v;
    return true;
}

std::string hex_encode(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hex_decode(const std::string &text, std::vector<uint8_t> &out)
{
    // An odd length returns before out is touched, but a bad digit further on leaves the bytes
    // decoded so far in it. Empty text is valid and gives no bytes.
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

} // namespace boardsim
