// The at24 driver's contents file of an AT24C02: <mount>/eeprom/eeprom, 256
// bytes, mode 0600, backed by an image file that tests read and write
// directly. Every read and write goes straight through to the image (pread,
// pwrite; the file is opened direct_io), so the image is always what the
// chip would hold.
//
// As the kernel's sysfs binary attribute (fs/sysfs/file.c) and the nvmem
// layer behave:
//   read:  at or past the end returns 0 bytes; a read that crosses the end is
//          cut at the end.
//   write: at offset 256 or beyond is EFBIG; one that crosses the end is cut to
//          256 - offset and that short count returned.
//   open:  EACCES for an access the file's mode lacks, also for root.
//   O_TRUNC / truncate: accepted and ignored (kernfs ignores size changes).
// Timing (on by default; "eeprom-timing=0" or the set_timing verb turns it
// off), as the chip on a 400 kHz bus ("eeprom-khz=N") and the at24 driver
// make it:
//   - every transfer takes its bits' time on the wire (9 per byte);
//   - a write is sent page by page ("eeprom-page=8", the AT24C02's page; 1 is
//     what at24 does when the device tree gives no page size), and after each
//     page the chip programs it for 5 ms (tWR), answering nothing;
//   - a transfer that meets a programming chip is refused, and at24 tries
//     again after a 1.5 ms sleep (usleep_range(1000, 1500)), so a page
//     written after a page costs about 6 ms; reads wait the same way;
//   - reads go in chunks of at most 128 bytes (at24's io_limit).
// write() returns when the last page is sent; its write cycle runs on.
#include "devutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace boardsim {
namespace {

constexpr off_t kSize = 256;
constexpr off_t kPageSize = 8;
constexpr int64_t kWriteCycleNs = 5000000;
constexpr int64_t kRetryNs = 1500000;
constexpr size_t kIoLimit = 128;
constexpr size_t kLogMax = 100000;

struct WriteRecord {
    int64_t t;
    off_t offset;
    size_t length; // as asked for
    ssize_t count; // bytes stored, or -errno
};

struct Eeprom {
    std::mutex mu;
    int image_fd = -1;
    mode_t mode = 0600;
    bool timing = true;
    long khz = 400;
    off_t page = kPageSize;
    int64_t busy_until = 0;  // CLOCK_MONOTONIC ns: end of the write cycle
    int fail_writes = 0, fail_writes_errno = EIO;
    int fail_opens = 0, fail_open_errno = EACCES;
    uint64_t writes = 0, reads = 0, opens = 0;
    std::deque<WriteRecord> log;
};

Eeprom &state(fuse_req_t req) { return *static_cast<Eeprom *>(fuse_req_userdata(req)); }

OneFileTree tree_of(Eeprom &ee)
{
    std::lock_guard lock(ee.mu);
    return {"eeprom", ee.mode, kSize};
}

// With timing on, takes one transfer of `bytes` bytes on the wire (address
// and offset included) as at24 makes it: refused and tried again every
// retry period while the chip programs, then the bits' time. Returns the
// CLOCK_MONOTONIC time the transfer ended, or 0 with timing off.
int64_t transfer(Eeprom &ee, size_t bytes)
{
    int64_t until;
    long khz;
    {
        std::lock_guard lock(ee.mu);
        if (!ee.timing)
            return 0;
        until = ee.busy_until;
        khz = ee.khz;
    }
    int64_t attempt = monotonic_ns();
    while (attempt < until)
        attempt += wire_ns(10, khz) + kRetryNs;  // a start and a NAKed address byte, then the sleep
    int64_t end = attempt + wire_ns(int64_t(bytes) * 9 + 2, khz);
    sleep_until_monotonic(end);
    return end;
}

void record_write(Eeprom &ee, off_t off, size_t len, ssize_t count)
{
    std::lock_guard lock(ee.mu);
    ee.log.push_back({realtime_ns(), off, len, count});
    if (ee.log.size() > kLogMax)
        ee.log.pop_front();
}

void ee_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    onefile_lookup(req, tree_of(state(req)), parent, name);
}

void ee_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    onefile_getattr(req, tree_of(state(req)), ino);
}

// chmod is kept (sysfs allows it); size changes are ignored, as kernfs does.
void ee_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *)
{
    Eeprom &ee = state(req);
    if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) && fuse_req_ctx(req)->uid != 0) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if ((to_set & FUSE_SET_ATTR_MODE) && ino == kFileIno) {
        std::lock_guard lock(ee.mu);
        ee.mode = attr->st_mode & 07777;
    }
    onefile_getattr(req, tree_of(ee), ino);
}

void ee_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    onefile_readdir(req, tree_of(state(req)), ino, size, off);
}

void ee_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Eeprom &ee = state(req);
    if (ino != kFileIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    int err = 0;
    {
        std::lock_guard lock(ee.mu);
        ee.opens++;
        if (ee.fail_opens > 0) {
            ee.fail_opens--;
            err = ee.fail_open_errno;
        }
    }
    if (!err)
        err = open_permission_error(req, tree_of(ee).file_mode, fi->flags, true);
    if (err) {
        fuse_reply_err(req, err);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void ee_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *)
{
    Eeprom &ee = state(req);
    {
        std::lock_guard lock(ee.mu);
        ee.reads++;
    }
    if (off >= kSize) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size_t n = std::min<size_t>(size, size_t(kSize - off));
    // Offset write, then a read of up to io_limit bytes, for every chunk.
    for (size_t done = 0; done < n; done += kIoLimit)
        transfer(ee, 3 + std::min(kIoLimit, n - done));
    uint8_t buf[kSize];
    ssize_t got = pread(ee.image_fd, buf, n, off);
    if (got < 0) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<char *>(buf), size_t(got));
}

// Stores data at off page by page; with timing on, every page is one
// transfer followed by its write cycle.
ssize_t program(Eeprom &ee, const char *data, size_t n, off_t off)
{
    off_t page;
    {
        std::lock_guard lock(ee.mu);
        page = ee.timing ? ee.page : kSize;
    }
    size_t done = 0;
    while (done < n) {
        off_t pos = off + off_t(done);
        size_t chunk = std::min<size_t>(n - done, size_t(page - pos % page));
        int64_t end = transfer(ee, 2 + chunk);
        if (pwrite(ee.image_fd, data + done, chunk, pos) != ssize_t(chunk))
            return -EIO;
        if (end) {
            std::lock_guard lock(ee.mu);
            ee.busy_until = end + kWriteCycleNs;
        }
        done += chunk;
    }
    return ssize_t(n);
}

void ee_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off, fuse_file_info *)
{
    Eeprom &ee = state(req);
    int err = 0;
    {
        std::lock_guard lock(ee.mu);
        ee.writes++;
        if (off >= kSize) {
            err = EFBIG;
        } else if (ee.fail_writes > 0) {
            ee.fail_writes--;
            err = ee.fail_writes_errno;
        }
    }
    if (err) {
        record_write(ee, off, size, -err);
        fuse_reply_err(req, err);
        return;
    }
    size_t n = std::min<size_t>(size, size_t(kSize - off));
    ssize_t count = program(ee, data, n, off);
    record_write(ee, off, size, count);
    if (count < 0)
        fuse_reply_err(req, int(-count));
    else
        fuse_reply_write(req, size_t(count));
}

const fuse_lowlevel_ops eeprom_ops = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = ee_lookup;
    ops.getattr = ee_getattr;
    ops.setattr = ee_setattr;
    ops.readdir = ee_readdir;
    ops.open = ee_open;
    ops.read = ee_read;
    ops.write = ee_write;
    return ops;
}();

void *ee_create(const Options &opts)
{
    auto it = opts.find("eeprom-image");
    if (it == opts.end() || it->second.empty()) {
        std::fprintf(stderr, "boardsimd: eeprom: --eeprom-image=PATH is required\n");
        return nullptr;
    }
    int fd = open(it->second.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        std::fprintf(stderr, "boardsimd: eeprom: %s: %s\n", it->second.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != kSize) {
        std::fprintf(stderr, "boardsimd: eeprom: %s: not a %lld-byte file\n", it->second.c_str(), (long long)kSize);
        close(fd);
        return nullptr;
    }
    auto *ee = new Eeprom;
    ee->image_fd = fd;
    auto timing = opts.find("eeprom-timing");
    long page = kPageSize;
    if (!option_long(opts, "eeprom-khz", 1, 5000, ee->khz) || !option_long(opts, "eeprom-page", 1, kPageSize, page) ||
        (page != 1 && page != kPageSize)) {
        std::fprintf(stderr, "boardsimd: eeprom: eeprom-page takes 8 (the chip's page) or 1\n");
        close(fd);
        delete ee;
        return nullptr;
    }
    ee->page = page;
    if (timing != opts.end() && !parse_flag(timing->second, ee->timing)) {
        std::fprintf(stderr, "boardsimd: eeprom: eeprom-timing takes 0 or 1\n");
        close(fd);
        delete ee;
        return nullptr;
    }
    return ee;
}

void ee_attach(void *, fuse_session *) {}

void ee_destroy(void *p)
{
    auto *ee = static_cast<Eeprom *>(p);
    close(ee->image_fd);
    delete ee;
}

// Parses "N [ERRNO]" of the fault verbs.
bool parse_fault(const std::vector<std::string> &w, int default_errno, int &count, int &err)
{
    long n;
    if (w.size() < 2 || w.size() > 3 || !parse_long(w[1], n) || n < 0 || n > 1000000)
        return false;
    err = w.size() == 3 ? errno_from_name(w[2]) : default_errno;
    count = int(n);
    return err != 0;
}

// Parses the offset of a control read or write of len bytes, which must lie
// within the image.
bool parse_range(const std::string &off_text, long len, long &off)
{
    return parse_long(off_text, off) && len >= 0 && len <= kSize && off >= 0 && off <= kSize - len;
}

std::string log_json(const std::deque<WriteRecord> &log)
{
    std::string s = "[";
    for (const WriteRecord &r : log) {
        if (s.size() > 1)
            s += ",";
        s += "{\"t\":" + format_time(r.t) + ",\"offset\":" + std::to_string(r.offset) +
             ",\"length\":" + std::to_string(r.length) + ",\"count\":" +
             (r.count >= 0 ? std::to_string(r.count) : "null") + ",\"errno\":" +
             (r.count >= 0 ? "null" : "\"" + errno_name(int(-r.count)) + "\"") + "}";
    }
    return s + "]";
}

// Control verbs, as sim/boardsim/eeprom.py documents them.
ControlReply ee_control(void *p, const std::vector<std::string> &w)
{
    Eeprom &ee = *static_cast<Eeprom *>(p);
    if (w.empty())
        return reply_error("missing verb");
    const std::string &verb = w[0];
    if (verb == "read") {
        long off = 0, len = kSize;
        if (w.size() > 3 || (w.size() > 2 && !parse_long(w[2], len)) ||
            !parse_range(w.size() > 1 ? w[1] : "0", len, off))
            return reply_error("usage: read [OFFSET [LENGTH]] within 256 bytes");
        uint8_t buf[kSize];
        if (pread(ee.image_fd, buf, size_t(len), off) != len)
            return reply_error(std::string("image read: ") + std::strerror(errno));
        return reply_ok(hex_encode(buf, size_t(len)));
    }
    if (verb == "write") {
        std::vector<uint8_t> data;
        long off;
        if (w.size() != 3 || !hex_decode(w[2], data) || !parse_range(w[1], long(data.size()), off))
            return reply_error("usage: write OFFSET HEX within 256 bytes");
        if (pwrite(ee.image_fd, data.data(), data.size(), off) != ssize_t(data.size()))
            return reply_error(std::string("image write: ") + std::strerror(errno));
        return reply_ok();
    }
    if (verb == "fail_writes" || verb == "fail_open") {
        bool writes = verb == "fail_writes";
        int count, err;
        if (!parse_fault(w, writes ? EIO : EACCES, count, err))
            return reply_error("usage: " + verb + " N [ERRNO]");
        std::lock_guard lock(ee.mu);
        (writes ? ee.fail_writes : ee.fail_opens) = count;
        (writes ? ee.fail_writes_errno : ee.fail_open_errno) = err;
        return reply_ok();
    }
    if (verb == "set_timing") {
        bool flag;
        if (w.size() != 2 || !parse_flag(w[1], flag))
            return reply_error("usage: set_timing 0|1");
        std::lock_guard lock(ee.mu);
        ee.timing = flag;
        return reply_ok();
    }
    if (verb == "stats") {
        std::lock_guard lock(ee.mu);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(ee.mode));
        return reply_ok("{\"writes\":" + std::to_string(ee.writes) + ",\"reads\":" + std::to_string(ee.reads) +
                        ",\"opens\":" + std::to_string(ee.opens) + ",\"mode\":\"" + mode + "\"}");
    }
    if (verb == "log") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "clear"))
            return reply_error("usage: log [clear]");
        std::lock_guard lock(ee.mu);
        std::string text = log_json(ee.log);
        if (w.size() == 2)
            ee.log.clear();
        return reply_ok(text);
    }
    return reply_error("unknown eeprom verb: " + verb);
}

} // namespace

const Device eeprom_device = {
    .name = "eeprom",
    .ops = &eeprom_ops,
    .create = ee_create,
    .attach = ee_attach,
    .control = ee_control,
    .quiesce = nullptr,
    .destroy = ee_destroy,
};

} // namespace boardsim
