// The AT24C02's i2c client directory 5-0050 as <mount>/eeprom/: the at24
// driver's contents file eeprom (256 bytes, mode 0600), the client's name
// ("24c02", 0444) and its subsystem link. The contents are backed by an
// image file that tests read and write directly. Every read and write goes straight through to the image (pread,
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
//   O_APPEND: kernfs writes at the file position, which a fresh open has at
//          0. FUSE hands an O_APPEND write the end of the file as its offset
//          and never says where lseek put the position, so each open file
//          counts its own position from 0 by the bytes its writes stored.
//   unlink, rename and the like: EPERM (a sysfs directory has no such
//          operations); a new name: EACCES.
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
// A chip that NAKs its page writes ("nak_after" verb, as one whose WP pin is
// raised) fails the write() with ETIMEDOUT, as at24 does once its 25 ms of
// retries (at24_write_timeout) have run out; the pages before it stay
// written, and the write() stores nothing after it.
#include "devutil.h"
#include "eeprom_device.h"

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
#include <vector>

namespace boardsim {
namespace {

constexpr off_t kSize = kEepromSize;
constexpr off_t kPageSize = kEepromPage;
constexpr int64_t kWriteCycleNs = 5000000;
constexpr int64_t kRetryNs = 1500000;
constexpr int64_t kWriteTimeoutNs = 25000000;
constexpr size_t kIoLimit = 128;
constexpr size_t kLogMax = 100000;
// Nothing in the directory changes but the contents file's mode, and a
// chmod's reply refreshes the kernel's copy.
constexpr double kAttrTimeout = 1.0;

Eeprom &state(fuse_req_t req) { return *static_cast<Eeprom *>(fuse_req_userdata(req)); }

// The client directory's nodes, by inode.
constexpr fuse_ino_t kDirIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kEepromIno = 2;
constexpr fuse_ino_t kNameIno = 3;
constexpr fuse_ino_t kSubsystemIno = 4;
const char *const kClientName = "24c02\n";  // of the device tree's "atmel,24c02"
const char *const kSubsystemTarget = "../../../../../bus/i2c";

struct Entry {
    const char *name;
    fuse_ino_t ino;
};
const Entry kEntries[] = {{"eeprom", kEepromIno}, {"name", kNameIno}, {"subsystem", kSubsystemIno}};

// One open() of the contents file: where an O_APPEND write goes next.
struct OpenFile {
    off_t append_pos = 0;
};

mode_t eeprom_mode(Eeprom &ee)
{
    std::lock_guard lock(ee.mu);
    return ee.mode;
}

bool node_stat(Eeprom &ee, fuse_ino_t ino, struct stat &st)
{
    st = {};
    st.st_uid = geteuid();
    st.st_gid = getegid();
    st.st_ino = ino;
    st.st_nlink = 1;
    st.st_blksize = 4096;
    st.st_mtim.tv_sec = static_cast<time_t>(ee.started / 1000000000);
    st.st_mtim.tv_nsec = static_cast<long>(ee.started % 1000000000);
    st.st_atim = st.st_ctim = st.st_mtim;
    switch (ino) {
    case kDirIno: st.st_mode = S_IFDIR | 0755; st.st_nlink = 2; return true;
    case kEepromIno: st.st_mode = S_IFREG | eeprom_mode(ee); st.st_size = kSize; return true;
    case kNameIno: st.st_mode = S_IFREG | 0444; st.st_size = 4096; return true;
    case kSubsystemIno:
        st.st_mode = S_IFLNK | 0777;
        st.st_size = off_t(std::strlen(kSubsystemTarget));
        return true;
    default: return false;
    }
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

// Replies: the entry, ENOENT for a name the directory lacks.
void ee_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != kDirIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    for (const Entry &e : kEntries)
        if (std::strcmp(name, e.name) == 0) {
            fuse_entry_param entry{};
            entry.ino = e.ino;
            entry.attr_timeout = kAttrTimeout;
            entry.entry_timeout = kAttrTimeout;
            node_stat(state(req), e.ino, entry.attr);
            fuse_reply_entry(req, &entry);
            return;
        }
    fuse_reply_err(req, ENOENT);
}

void ee_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st;
    if (!node_stat(state(req), ino, st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void ee_readlink(fuse_req_t req, fuse_ino_t ino)
{
    if (ino != kSubsystemIno)
        fuse_reply_err(req, EINVAL);
    else
        fuse_reply_readlink(req, kSubsystemTarget);
}

// Replies: the attributes. chmod of the contents file is kept (sysfs allows
// it); chown by anyone but root is EPERM; size changes are ignored, as
// kernfs does.
void ee_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi)
{
    Eeprom &ee = state(req);
    if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) && fuse_req_ctx(req)->uid != 0) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if ((to_set & FUSE_SET_ATTR_MODE) && ino == kEepromIno) {
        std::lock_guard lock(ee.mu);
        ee.mode = attr->st_mode & 07777;
    }
    ee_getattr(req, ino, fi);
}

void ee_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    if (ino != kDirIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    Eeprom &ee = state(req);
    std::vector<Entry> entries{{".", kDirIno}, {"..", kDirIno}};
    entries.insert(entries.end(), std::begin(kEntries), std::end(kEntries));
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = size_t(off); i < entries.size(); i++) {
        struct stat st;
        node_stat(ee, entries[i].ino, st);
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name, &st, off_t(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// Replies: EISDIR for the directory; the injected error of fail_open for
// the contents file; EACCES for an access the mode lacks (root too).
void ee_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Eeprom &ee = state(req);
    if (ino != kEepromIno && ino != kNameIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    int err = 0;
    if (ino == kEepromIno) {
        std::lock_guard lock(ee.mu);
        ee.opens++;
        if (ee.fail_opens > 0) {
            ee.fail_opens--;
            err = ee.fail_open_errno;
        }
    }
    if (!err)
        err = open_permission_error(req, ino == kNameIno ? 0444 : eeprom_mode(ee), fi->flags, true);
    if (err) {
        fuse_reply_err(req, err);
        return;
    }
    auto *f = new OpenFile;
    fi->fh = reinterpret_cast<uintptr_t>(f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0)
        delete f;
}

void ee_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    delete reinterpret_cast<OpenFile *>(fi->fh);
    fuse_reply_err(req, 0);
}

void ee_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    Eeprom &ee = state(req);
    if (ino == kNameIno) {
        size_t len = std::strlen(kClientName);
        size_t start = std::min(size_t(off), len);
        fuse_reply_buf(req, kClientName + start, std::min(size, len - start));
        return;
    }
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

// Whether the chip acknowledges one more page write, counting it down.
bool page_acked(Eeprom &ee)
{
    std::lock_guard lock(ee.mu);
    if (ee.nak_after < 0)
        return true;
    if (ee.nak_after == 0)
        return false;
    ee.nak_after--;
    return true;
}

// Stores data at off page by page; with timing on, every page is one
// transfer followed by its write cycle. Without timing the pages are one
// store, unless the chip is set to NAK some of them.
ssize_t program(Eeprom &ee, const char *data, size_t n, off_t off)
{
    off_t page;
    bool timing;
    {
        std::lock_guard lock(ee.mu);
        timing = ee.timing;
        page = ee.timing || ee.nak_after >= 0 ? ee.page : kSize;
    }
    size_t done = 0;
    while (done < n) {
        off_t pos = off + off_t(done);
        size_t chunk = std::min<size_t>(n - done, size_t(page - pos % page));
        if (!page_acked(ee)) {
            if (timing)
                sleep_until_monotonic(monotonic_ns() + kWriteTimeoutNs);
            return -ETIMEDOUT;
        }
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

// Only the contents file is ever open for writing (name is 0444).
void ee_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off, fuse_file_info *fi)
{
    Eeprom &ee = state(req);
    auto &f = *reinterpret_cast<OpenFile *>(fi->fh);
    if (fi->flags & O_APPEND)
        off = f.append_pos;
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
    if (count > 0)
        f.append_pos = off + count;
    if (count < 0)
        fuse_reply_err(req, int(-count));
    else
        fuse_reply_write(req, size_t(count));
}

const fuse_lowlevel_ops eeprom_ops = {
    .lookup = ee_lookup,
    .getattr = ee_getattr,
    .setattr = ee_setattr,
    .readlink = ee_readlink,
    .mknod = sysfs_mknod,
    .mkdir = sysfs_mkdir,
    .unlink = sysfs_unlink,
    .rmdir = sysfs_unlink,
    .symlink = sysfs_symlink,
    .rename = sysfs_rename,
    .link = sysfs_link,
    .open = ee_open,
    .read = ee_read,
    .write = ee_write,
    .release = ee_release,
    .readdir = ee_readdir,
    .create = sysfs_create,
};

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
    ee->started = realtime_ns();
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

} // namespace

const Device eeprom_device = {
    .name = "eeprom",
    .ops = &eeprom_ops,
    .create = ee_create,
    .attach = ee_attach,
    .control = [](void *state, const std::vector<std::string> &words) {
        return eeprom_control(*static_cast<Eeprom *>(state), words);
    },
    .quiesce = nullptr,
    .destroy = ee_destroy,
};

} // namespace boardsim
