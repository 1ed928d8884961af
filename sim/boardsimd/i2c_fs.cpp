// <mount>/i2c/i2c-3: the i2c-dev node of bus 3, as drivers/i2c/i2c-dev.c
// serves it, over the simulated bus of i2c_bus.cpp.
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
#include "devutil.h"
#include "i2c_bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace boardsim {
namespace {

constexpr size_t kMaxMsgLen = 8192;

struct I2cClient {
    uint16_t addr = 0;
    unsigned flags = 0;  // I2C_M_TEN, kClientPec
};

I2cBus &bus_of(fuse_req_t req) { return *static_cast<I2cBus *>(fuse_req_userdata(req)); }
I2cClient &client_of(fuse_file_info *fi) { return *reinterpret_cast<I2cClient *>(fi->fh); }

const OneFileTree kTree = {"i2c-3", 0600, 0};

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

void i2c_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) { onefile_lookup(req, kTree, parent, name); }

void i2c_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) { onefile_getattr(req, kTree, ino); }

void i2c_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    onefile_readdir(req, kTree, ino, size, off);
}

void i2c_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != kFileIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (int err = open_permission_error(req, kTree.file_mode, fi->flags, false)) {
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(new I2cClient);
    fi->direct_io = 1;
    fi->nonseekable = 1;
    if (fuse_reply_open(req, fi) != 0)
        delete &client_of(fi);
}

void i2c_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    delete &client_of(fi);
    fuse_reply_err(req, 0);
}

void i2c_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *fi)
{
    const I2cClient &client = client_of(fi);
    std::vector<BusMsg> msgs{{client.addr, uint16_t((client.flags & I2C_M_TEN) | I2C_M_RD),
                              std::vector<uint8_t>(std::min(size, kMaxMsgLen))}};
    int res = bus_transfer(bus_of(req), msgs);
    if (res < 0)
        fuse_reply_err(req, -res);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(msgs[0].data.data()), msgs[0].data.size());
}

void i2c_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    size_t n = std::min(size, kMaxMsgLen);
    const I2cClient &client = client_of(fi);
    std::vector<BusMsg> msgs{{client.addr, uint16_t(client.flags & I2C_M_TEN), std::vector<uint8_t>(buf, buf + n)}};
    int res = bus_transfer(bus_of(req), msgs);
    if (res < 0)
        fuse_reply_err(req, -res);
    else
        fuse_reply_write(req, n);
}

void i2c_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
               const void *, size_t, size_t)
{
    // 32-bit callers would need the compat layouts, which are not decoded here.
    if (ino != kFileIno || (flags & (FUSE_IOCTL_DIR | FUSE_IOCTL_COMPAT))) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    I2cBus &bus = bus_of(req);
    I2cClient &client = client_of(fi);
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

const fuse_lowlevel_ops i2c_ops = {
    .lookup = i2c_lookup,
    .getattr = i2c_getattr,
    .open = i2c_open,
    .read = i2c_read,
    .write = i2c_write,
    .release = i2c_release,
    .readdir = i2c_readdir,
    .ioctl = i2c_ioctl,
};

} // namespace

const Device i2c_device = {
    .name = "i2c",
    .ops = &i2c_ops,
    .create = [](const Options &opts) -> void * { return bus_create(opts); },
    .attach = [](void *, fuse_session *) {},
    .control = [](void *state, const std::vector<std::string> &words) {
        return bus_control(*static_cast<I2cBus *>(state), words);
    },
    .quiesce = nullptr,
    .destroy = [](void *state) { delete static_cast<I2cBus *>(state); },
};

} // namespace boardsim
