// The AT24C02's i2c client directory 5-0050 as <mount>/eeprom/: the at24
// driver's contents file eeprom (256 bytes, mode 0600), the client's name
// ("24c02", 0444) and its subsystem link. The contents file is the at24
// driver over the chip (at24c02.h) on bus 5: every read and write goes to
// the chip as at24 sends it, in the same transfers that /dev/i2c-5 sends
// to it, and the chip keeps its bytes in the board's image file.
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
// As at24 (drivers/misc/eeprom/at24.c) drives the chip:
//   - a read is sent in chunks of at most 128 bytes (at24's io_limit), each
//     a word-address write and a read in one transfer;
//   - a write is sent page by page, each page one write message of the word
//     address and the page's bytes ("eeprom-page=8", the AT24C02's page as a
//     device tree gives it; 1 is what at24 does without a page size);
//   - a transfer the chip NAKs (it does through each page's write cycle) is
//     tried again after usleep_range(1000, 1500) until 25 ms have passed
//     (at24_write_timeout), and then the call fails with ETIMEDOUT, so a
//     page written after a page costs about 6 ms; without timing
//     ("eeprom-timing=0" or the set_timing verb) nothing waits and a NAK
//     fails at once.
// write() returns when the last page is sent; its write cycle runs on. A
// chip that NAKs its page writes ("nak_after" verb) fails the write() with
// ETIMEDOUT; the pages before it stay written, and the write() stores
// nothing after it.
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
#include <vector>

namespace boardsim {
namespace {

constexpr off_t kSize = off_t(kAt24c02Size);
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
    case kSubsystemIno: st.st_mode = S_IFLNK | 0777; return true;  // no size, as kernfs links
    default: return false;
    }
}

// One transfer of at24's with its retries (at24_regmap_read,
// at24_regmap_write): 0, or -ETIMEDOUT once the chip has refused it for
// the write timeout (at once without timing). Read messages get their data.
int at24_transfer(Eeprom &ee, std::vector<BusMsg> &msgs)
{
    int64_t deadline = monotonic_ns() + kWriteTimeoutNs;
    for (;;) {
        int64_t tried = monotonic_ns();
        if (bus_transfer(*ee.bus, msgs) >= 0)
            return 0;
        bool timing;
        {
            std::lock_guard lock(ee.bus->mu);
            timing = ee.bus->timing;
        }
        if (!timing || tried >= deadline)
            return -ETIMEDOUT;
        sleep_until_monotonic(monotonic_ns() + kRetryNs);
    }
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
    std::vector<uint8_t> buf;
    while (buf.size() < n) {
        size_t chunk = std::min(kIoLimit, n - buf.size());
        std::vector<BusMsg> msgs{{kAt24c02Addr, 0, {uint8_t(size_t(off) + buf.size())}},
                                 {kAt24c02Addr, I2C_M_RD, std::vector<uint8_t>(chunk)}};
        if (int err = at24_transfer(ee, msgs)) {
            fuse_reply_err(req, -err);
            return;
        }
        buf.insert(buf.end(), msgs[1].data.begin(), msgs[1].data.end());
    }
    fuse_reply_buf(req, reinterpret_cast<const char *>(buf.data()), buf.size());
}

// Stores data at off as at24 sends it: page by page, each page one write
// message. Returns n, or -errno when a page fails (the pages before it
// stay written).
ssize_t program(Eeprom &ee, const char *data, size_t n, off_t off)
{
    const off_t page = ee.page;
    size_t done = 0;
    while (done < n) {
        off_t pos = off + off_t(done);
        size_t chunk = std::min<size_t>(n - done, size_t(page - pos % page));
        std::vector<BusMsg> msgs{{kAt24c02Addr, 0, {uint8_t(pos)}}};
        msgs[0].data.insert(msgs[0].data.end(), data + done, data + done + chunk);
        if (int err = at24_transfer(ee, msgs))
            return err;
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

constexpr fuse_lowlevel_ops eeprom_ops = with_sysfs_refusals({
    .lookup = ee_lookup,
    .getattr = ee_getattr,
    .setattr = ee_setattr,
    .readlink = ee_readlink,
    .open = ee_open,
    .read = ee_read,
    .write = ee_write,
    .release = ee_release,
    .readdir = ee_readdir,
});

void *ee_create(const Options &opts, SharedParts &parts)
{
    long page = long(kAt24c02Page);
    if (!option_long(opts, "eeprom-page", 1, page, page) || (page != 1 && page != long(kAt24c02Page))) {
        std::fprintf(stderr, "boardsimd: eeprom: eeprom-page takes 8 (the chip's page) or 1\n");
        return nullptr;
    }
    auto *ee = new Eeprom;
    ee->bus = parts.eeprom_bus;
    ee->started = realtime_ns();
    ee->page = page;
    return ee;
}

void ee_attach(void *, fuse_session *) {}

void ee_destroy(void *p) { delete static_cast<Eeprom *>(p); }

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
