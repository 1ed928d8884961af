// The i2c-dev nodes of buses 3 and 5, as drivers/i2c/i2c-dev.c serves them,
// over the simulated buses of i2c_bus.cpp, and the adapters' sysfs files
// (i2c_tree.h). Bus 3 carries the INA226 models; bus 5 is the EEPROM's
// (shared with the EEPROM device's contents file), whose AT24C02 at24 holds:
// I2C_SLAVE to 0x50 is EBUSY, and a transfer sent to it anyway
// (I2C_SLAVE_FORCE, I2C_RDWR) reaches the chip.
//
// Each open file keeps its own slave address (the kernel's i2c_client per
// file), 0 after open. FUSE hands a non-CUSE filesystem its ioctls in
// restricted form: only the raw argument, no data. The caller's structures and
// buffers are therefore read and written with process_vm_readv/writev in the
// calling thread's process (fuse_req_ctx pid); an address that cannot be read
// or written fails with EFAULT, as copy_from_user/copy_to_user do. Layouts are
// the native 64-bit ones of <linux/i2c.h> and <linux/i2c-dev.h>.
//
// ioctl replies (i2cdev_ioctl):
//   I2C_SLAVE (0x0703)       arg above 0x7f (0x3ff with I2C_TENBIT): EINVAL;
//                            address held by a kernel driver: EBUSY; else 0
//                            and the file's address set
//   I2C_SLAVE_FORCE (0x0706) as I2C_SLAVE without the EBUSY check
//   I2C_TENBIT (0x0704)      sets or clears the file's ten-bit flag; 0 (the
//                            rk3x controller still sends 7 bits of it)
//   I2C_PEC (0x0708)         sets or clears the file's PEC flag for SMBus
//                            commands; 0
//   I2C_RETRIES (0x0701)     arg above INT_MAX: EINVAL; else 0 (the adapter's
//   I2C_TIMEOUT (0x0702)     retry count and time-out, which nothing here
//                            consults)
//   I2C_FUNCS (0x0705)       stores an unsigned long at arg: I2C_FUNC_I2C,
//                            SMBUS_EMUL (with PEC) and PROTOCOL_MANGLING; 0
//   I2C_RDWR (0x0707)        msgs null, nmsgs 0 or above 42: EINVAL; a message
//                            longer than 8192: EINVAL; a failed transfer: its
//                            errno; else the number of messages
//   I2C_SMBUS (0x0720)       as the kernel's emulation over I2C; 0 or errno
//   anything else            ENOTTY
// read(2)/write(2): one read/write message of at most 8192 bytes to the
// file's address (ten-bit flag included); the count or the transfer's
// errno. The node is not seekable.
//
// The sysfs attributes are sequential files of a fixed text, mode 0444 (a
// write open is EACCES, for root too, as kernfs checks); a read answers the
// text from the offset on. Nothing in the tree changes: entries and
// attributes may be cached for a second.
#include "devutil.h"
#include "i2c_bus.h"
#include "i2c_tree.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace boardsim {
namespace {

constexpr size_t kMaxMsgLen = 8192;

constexpr double kEntryTimeout = 1.0;

struct I2cClient {
    uint16_t addr = 0;
    unsigned flags = 0;  // I2C_M_TEN, kClientPec
};

// The device's state: bus 3 with its chips (which the control verbs
// address) and the EEPROM's bus 5 (a shared part, not the device's own).
struct I2cDevice {
    I2cBus *bus3 = nullptr;
    I2cBus *bus5 = nullptr;
    int64_t started = 0;  // CLOCK_REALTIME ns: the nodes' times
};

// An open file: a device node's client on its bus, or an attribute.
struct OpenNode {
    const I2cNode *node;
    I2cBus *bus;  // null for an attribute
    I2cClient client;
};

I2cDevice &device_of(fuse_req_t req) { return *static_cast<I2cDevice *>(fuse_req_userdata(req)); }
OpenNode &open_of(fuse_file_info *fi) { return *reinterpret_cast<OpenNode *>(fi->fh); }

struct stat node_stat(const I2cDevice &dev, fuse_ino_t ino, const I2cNode &n)
{
    struct stat st {};
    st.st_mtim.tv_sec = static_cast<time_t>(dev.started / 1000000000);
    st.st_mtim.tv_nsec = static_cast<long>(dev.started % 1000000000);
    st.st_atim = st.st_ctim = st.st_mtim;
    st.st_ino = ino;
    st.st_mode = n.mode;
    st.st_nlink = n.kind == I2cNodeKind::kDir ? 2 : 1;
    st.st_uid = geteuid();
    st.st_gid = getegid();
    st.st_blksize = 4096;
    if (n.kind == I2cNodeKind::kAttr)
        st.st_size = 4096;  // sysfs attributes all claim one page; links have no size
    return st;
}

bool peer_read(pid_t pid, uint64_t addr, void *dst, size_t n)
{
    if (n == 0)
        return true;
    iovec local{dst, n};
    iovec remote{reinterpret_cast<void *>(uintptr_t(addr)), n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

bool peer_write(pid_t pid, uint64_t addr, const void *src, size_t n)
{
    if (n == 0)
        return true;
    iovec local{const_cast<void *>(src), n};
    iovec remote{reinterpret_cast<void *>(uintptr_t(addr)), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

// I2C_RDWR, in the order the kernel checks and copies (i2cdev_ioctl_rdwr).
int ioctl_rdwr(I2cBus &bus, pid_t pid, uint64_t arg)
{
    i2c_rdwr_ioctl_data req;
    if (!peer_read(pid, arg, &req, sizeof req))
        return -EFAULT;
    if (!req.msgs || req.nmsgs == 0 || req.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return -EINVAL;
    i2c_msg raw[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!peer_read(pid, uintptr_t(req.msgs), raw, req.nmsgs * sizeof raw[0]))
        return -EFAULT;
    std::vector<BusMsg> msgs(req.nmsgs);
    for (size_t i = 0; i < req.nmsgs; i++) {
        if (raw[i].len > kMaxMsgLen)
            return -EINVAL;
        // The kernel copies every buffer in, read buffers too.
        msgs[i] = {raw[i].addr, raw[i].flags, std::vector<uint8_t>(raw[i].len)};
        if (!peer_read(pid, uintptr_t(raw[i].buf), msgs[i].data.data(), raw[i].len))
            return -EFAULT;
        if (raw[i].flags & I2C_M_RECV_LEN) {
            // The first byte holds the room beyond I2C_SMBUS_BLOCK_MAX.
            const std::vector<uint8_t> &b = msgs[i].data;
            if (!(raw[i].flags & I2C_M_RD) || b.empty() || b[0] < 1 || b.size() < size_t(b[0]) + I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            msgs[i].data.resize(b[0]);
        }
    }
    int res = bus_transfer(bus, msgs);
    if (res < 0)
        return res;
    for (size_t i = 0; i < req.nmsgs; i++)
        if ((msgs[i].flags & I2C_M_RD) && !peer_write(pid, uintptr_t(raw[i].buf), msgs[i].data.data(), msgs[i].data.size()))
            res = -EFAULT;
    return res;
}

// I2C_SMBUS, with the kernel's checks and copies (i2cdev_ioctl_smbus).
int ioctl_smbus(I2cBus &bus, const I2cClient &client, pid_t pid, uint64_t arg)
{
    i2c_smbus_ioctl_data req;
    if (!peer_read(pid, arg, &req, sizeof req))
        return -EFAULT;
    uint32_t size = req.size;
    if (size > I2C_SMBUS_I2C_BLOCK_DATA)
        return -EINVAL;
    if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE)
        return -EINVAL;
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && req.read_write == I2C_SMBUS_WRITE))
        return smbus_transfer(bus, client.addr, client.flags, req.read_write, req.command, size, nullptr);
    if (!req.data)
        return -EINVAL;
    size_t datasize = size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE ? sizeof req.data->byte
                      : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL ? sizeof req.data->word
                                                                                   : sizeof req.data->block;
    i2c_smbus_data data{};
    bool copies_in = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                     size == I2C_SMBUS_I2C_BLOCK_DATA || req.read_write == I2C_SMBUS_WRITE;
    if (copies_in && !peer_read(pid, uintptr_t(req.data), &data, datasize))
        return -EFAULT;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (req.read_write == I2C_SMBUS_READ)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    int res = smbus_transfer(bus, client.addr, client.flags, req.read_write, req.command, size, &data);
    bool copies_out = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                      req.read_write == I2C_SMBUS_READ;
    if (res == 0 && copies_out && !peer_write(pid, uintptr_t(req.data), &data, datasize))
        return -EFAULT;
    return res;
}

// Replies: the entry, or ENOENT (ENOTDIR below a file).
void i2c_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    const I2cNode *p = i2c_node(parent);
    if (!p || p->kind != I2cNodeKind::kDir) {
        fuse_reply_err(req, p ? ENOTDIR : ENOENT);
        return;
    }
    fuse_ino_t ino = i2c_child(parent, name);
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = node_stat(device_of(req), ino, *i2c_node(ino));
    e.attr_timeout = kEntryTimeout;
    e.entry_timeout = kEntryTimeout;
    fuse_reply_entry(req, &e);
}

void i2c_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    const I2cNode *n = i2c_node(ino);
    if (!n) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = node_stat(device_of(req), ino, *n);
    fuse_reply_attr(req, &st, kEntryTimeout);
}

// Replies: the link's target; EINVAL for anything else.
void i2c_readlink(fuse_req_t req, fuse_ino_t ino)
{
    const I2cNode *n = i2c_node(ino);
    if (!n || n->kind != I2cNodeKind::kLink) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    fuse_reply_readlink(req, n->text.c_str());
}

// Replies: ".", ".." and the children from the offset on; ENOTDIR for a file.
void i2c_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    const I2cNode *dir = i2c_node(ino);
    if (!dir || dir->kind != I2cNodeKind::kDir) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> entries{{".", ino},
                                                            {"..", dir->parent ? dir->parent : FUSE_ROOT_ID}};
    for (fuse_ino_t child : i2c_children(ino))
        entries.push_back({i2c_node(child)->name, child});
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < entries.size(); i++) {
        struct stat st {};
        st.st_ino = entries[i].second;
        st.st_mode = i2c_node(entries[i].second)->mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// Replies: EISDIR for a directory; EACCES where the mode refuses the access
// (an attribute for root too); else a direct-I/O handle.
void i2c_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    const I2cNode *n = i2c_node(ino);
    if (!n || n->kind == I2cNodeKind::kDir || n->kind == I2cNodeKind::kLink) {
        fuse_reply_err(req, n ? EISDIR : ENOENT);
        return;
    }
    bool attr = n->kind == I2cNodeKind::kAttr;
    if (int err = open_permission_error(req, n->mode & 07777, fi->flags, attr)) {
        fuse_reply_err(req, err);
        return;
    }
    I2cDevice &dev = device_of(req);
    auto *f = new OpenNode{n, attr ? nullptr : n->bus == 5 ? dev.bus5 : dev.bus3, {}};
    fi->fh = reinterpret_cast<uintptr_t>(f);
    fi->direct_io = 1;
    fi->nonseekable = attr ? 0 : 1;
    if (fuse_reply_open(req, fi) != 0)
        delete f;
}

void i2c_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    delete &open_of(fi);
    fuse_reply_err(req, 0);
}

void i2c_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    OpenNode &f = open_of(fi);
    if (!f.bus) {
        const std::string &text = f.node->text;
        size_t start = std::min(static_cast<size_t>(off), text.size());
        size_t n = std::min(size, text.size() - start);
        fuse_reply_buf(req, text.data() + start, n);
        return;
    }
    const I2cClient &client = f.client;
    std::vector<BusMsg> msgs{{client.addr, uint16_t((client.flags & I2C_M_TEN) | I2C_M_RD),
                              std::vector<uint8_t>(std::min(size, kMaxMsgLen))}};
    int res = bus_transfer(*f.bus, msgs);
    if (res < 0)
        fuse_reply_err(req, -res);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(msgs[0].data.data()), msgs[0].data.size());
}

// Only a device node is ever open for writing (attributes are 0444).
void i2c_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    OpenNode &f = open_of(fi);
    size_t n = std::min(size, kMaxMsgLen);
    const I2cClient &client = f.client;
    std::vector<BusMsg> msgs{{client.addr, uint16_t(client.flags & I2C_M_TEN), std::vector<uint8_t>(buf, buf + n)}};
    int res = bus_transfer(*f.bus, msgs);
    if (res < 0)
        fuse_reply_err(req, -res);
    else
        fuse_reply_write(req, n);
}

void i2c_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
               const void *, size_t, size_t)
{
    // 32-bit callers would need the compat layouts, which are not decoded here.
    if ((flags & (FUSE_IOCTL_DIR | FUSE_IOCTL_COMPAT)) || !fi || !open_of(fi).bus) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    I2cBus &bus = *open_of(fi).bus;
    I2cClient &client = open_of(fi).client;
    pid_t pid = fuse_req_ctx(req)->pid;
    uint64_t a = uintptr_t(arg);
    int res;
    switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (a > 0x3ff || (!(client.flags & I2C_M_TEN) && a > 0x7f))
            res = -EINVAL;
        else if (cmd == I2C_SLAVE && bus_address_busy(bus, a))
            res = -EBUSY;
        else {
            client.addr = uint16_t(a);
            res = 0;
        }
        break;
    case I2C_TENBIT:
    case I2C_PEC: {
        unsigned flag = cmd == I2C_TENBIT ? I2C_M_TEN : kClientPec;
        client.flags = a ? client.flags | flag : client.flags & ~flag;
        res = 0;
        break;
    }
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        res = a > INT_MAX ? -EINVAL : 0;
        break;
    case I2C_FUNCS: {
        unsigned long funcs = kAdapterFuncs;
        res = peer_write(pid, a, &funcs, sizeof funcs) ? 0 : -EFAULT;
        break;
    }
    case I2C_RDWR:
        res = ioctl_rdwr(bus, pid, a);
        break;
    case I2C_SMBUS:
        res = ioctl_smbus(bus, client, pid, a);
        break;
    default:
        res = -ENOTTY;
        break;
    }
    if (res < 0)
        fuse_reply_err(req, -res);
    else
        fuse_reply_ioctl(req, res, nullptr, 0);
}

constexpr fuse_lowlevel_ops i2c_ops = with_sysfs_refusals({
    .lookup = i2c_lookup,
    .getattr = i2c_getattr,
    .readlink = i2c_readlink,
    .open = i2c_open,
    .read = i2c_read,
    .write = i2c_write,
    .release = i2c_release,
    .readdir = i2c_readdir,
    .ioctl = i2c_ioctl,
});

void *i2c_create(const Options &opts, SharedParts &parts)
{
    I2cBus *bus3 = bus_create(opts);
    if (!bus3)
        return nullptr;
    return new I2cDevice{bus3, parts.eeprom_bus, realtime_ns()};
}

void i2c_destroy(void *state)
{
    auto *dev = static_cast<I2cDevice *>(state);
    bus_destroy(dev->bus3);
    delete dev;
}

} // namespace

const Device i2c_device = {
    .name = "i2c",
    .ops = &i2c_ops,
    .create = i2c_create,
    .attach = [](void *, fuse_session *) {},
    .control = [](void *state, const std::vector<std::string> &words) {
        return bus_control(*static_cast<I2cDevice *>(state)->bus3, words);
    },
    .quiesce = nullptr,
    .destroy = i2c_destroy,
};

} // namespace boardsim
