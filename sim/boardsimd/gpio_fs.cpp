// The sysfs GPIO class (/sys/class/gpio) as a FUSE filesystem, with the
// device directories its entries link to.
//
// The mount holds two trees, bound into the board at their sysfs places:
//   class/    at /sys/class/gpio:
//       export, unexport                       0200
//       gpiochipN -> ../../devices/platform/pinctrl/<bank>/gpiochip<c>/gpio/gpiochipN
//       gpioN     -> ../../devices/platform/pinctrl/<bank>/gpiochip<c>/gpio/gpioN
//   pinctrl/  at /sys/devices/platform/pinctrl: the RK3568's five GPIO banks
//       (fdd60000.gpio, fe740000.gpio, ... fe770000.gpio), each holding its
//       gpio_device gpiochip<c> (c = 0..4), whose class glue directory gpio/
//       holds the class devices:
//       gpiochipN/{base,ngpio,label}           0444
//       gpioN/{direction,value,active_low}     0644, and edge (0644) if N can interrupt
//       both with uevent (0644), device -> ../../../gpiochip<c> and
//       subsystem -> ../../../../../../../class/gpio
// as gpiolib-sysfs makes them with device_create under the gpio_device.
//
// File semantics follow kernfs: permissions are checked at open (EACCES even
// for root), every write() is one store of at most a page whatever its
// offset, and poll reports POLLPRI|POLLERR while the file's copy of the
// node's event counter differs from the node's. value is a preallocated
// attribute: every read runs its show and takes the counter, at any offset.
// The other attributes are sequential files: a read at offset 0 runs the
// show, later offsets continue in that text. Files of an unexported line
// answer ENODEV. Every reply is immediate; entries and attributes are never
// cached by the kernel (timeouts 0, no negative entries), so an unexported
// gpioN disappears from the next lookup.
#include "gpio_device.h"

#include "devutil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace boardsim::gpio {

namespace {

enum Kind {
    kNoNode,
    kTop,       // the mount's root
    kRoot,      // class/: /sys/class/gpio
    kPinctrl,   // pinctrl/: /sys/devices/platform/pinctrl
    kExport,
    kUnexport,
    // One of each per bank (index: the bank 0..4), in inode order.
    kChipDir,
    kChipBase,
    kChipNgpio,
    kChipLabel,
    kChipUevent,
    kChipLink,       // class/gpiochipN
    kChipDevice,
    kChipSubsystem,
    kBankDir,        // pinctrl/<bank>
    kGdevDir,        // pinctrl/<bank>/gpiochip<c>
    kGlueDir,        // pinctrl/<bank>/gpiochip<c>/gpio
    // One of each per line (index: the line 0..159), in inode order.
    kLineDir,
    kLineDirection,
    kLineValue,
    kLineEdge,
    kLineActiveLow,
    kLineUevent,
    kLineLink,       // class/gpioN
    kLineDevice,
    kLineSubsystem,
};

// Inode numbers are fixed: every node keeps its number across exports, and
// an open file tells a stale export by its instance.
constexpr fuse_ino_t kClassIno = 4;
constexpr fuse_ino_t kPinctrlIno = 5;
constexpr fuse_ino_t kChipInoBase = 16;
constexpr fuse_ino_t kLineInoBase = 1024;
constexpr int kChipStride = 16;
constexpr int kLineStride = 16;
constexpr size_t kPageSize = 4096;

// The banks' platform devices, as the device tree names them.
const char *const bank_names[kChips] = {"fdd60000.gpio", "fe740000.gpio", "fe750000.gpio", "fe760000.gpio",
                                        "fe770000.gpio"};
const char *const kSubsystemTarget = "../../../../../../../class/gpio";

struct Node {
    int kind = kNoNode;
    int index = -1;
};

bool is_chip_node(int kind) { return kind >= kChipDir && kind <= kGlueDir; }
bool is_line_node(int kind) { return kind >= kLineDir; }
bool is_dir(int kind)
{
    return kind == kTop || kind == kRoot || kind == kPinctrl || kind == kChipDir || kind == kBankDir ||
           kind == kGdevDir || kind == kGlueDir || kind == kLineDir;
}
bool is_link(int kind)
{
    return kind == kChipLink || kind == kChipDevice || kind == kChipSubsystem || kind == kLineLink ||
           kind == kLineDevice || kind == kLineSubsystem;
}

Node decode(fuse_ino_t ino)
{
    switch (ino) {
    case FUSE_ROOT_ID: return {kTop, -1};
    case 2: return {kExport, -1};
    case 3: return {kUnexport, -1};
    case kClassIno: return {kRoot, -1};
    case kPinctrlIno: return {kPinctrl, -1};
    default: break;
    }
    if (ino >= kChipInoBase && ino < kChipInoBase + kChips * kChipStride) {
        int sub = static_cast<int>((ino - kChipInoBase) % kChipStride);
        if (sub <= kGlueDir - kChipDir)
            return {kChipDir + sub, static_cast<int>((ino - kChipInoBase) / kChipStride)};
    }
    if (ino >= kLineInoBase && ino < kLineInoBase + kLines * kLineStride) {
        int sub = static_cast<int>((ino - kLineInoBase) % kLineStride);
        if (sub <= kLineSubsystem - kLineDir)
            return {kLineDir + sub, static_cast<int>((ino - kLineInoBase) / kLineStride)};
    }
    return {};
}

fuse_ino_t encode(Node n)
{
    switch (n.kind) {
    case kTop: return FUSE_ROOT_ID;
    case kExport: return 2;
    case kUnexport: return 3;
    case kRoot: return kClassIno;
    case kPinctrl: return kPinctrlIno;
    default: break;
    }
    if (is_chip_node(n.kind))
        return kChipInoBase + static_cast<fuse_ino_t>(n.index * kChipStride + (n.kind - kChipDir));
    return kLineInoBase + static_cast<fuse_ino_t>(n.index * kLineStride + (n.kind - kLineDir));
}

GpioState &state_of(fuse_req_t req) { return *static_cast<GpioState *>(fuse_req_userdata(req)); }

// Whether the node exists now (mu held).
bool node_exists(const GpioState &s, Node n)
{
    if (n.kind == kNoNode)
        return false;
    if (!is_line_node(n.kind))
        return true;
    const Line &l = s.model.lines[n.index];
    return l.exported && (n.kind != kLineEdge || l.has_edge_file);
}

mode_t node_mode(int kind)
{
    if (is_dir(kind))
        return S_IFDIR | 0755;
    if (is_link(kind))
        return S_IFLNK | 0777;
    switch (kind) {
    case kExport: case kUnexport: return S_IFREG | 0200;
    case kChipBase: case kChipNgpio: case kChipLabel: return S_IFREG | 0444;
    default: return S_IFREG | 0644;
    }
}

std::string chip_name(int chip) { return "gpiochip" + std::to_string(chip * kLinesPerChip); }
std::string line_name(int line) { return "gpio" + std::to_string(line); }

// The node's name in its directory.
std::string node_name(Node n)
{
    static const char *const chip_files[] = {"", "base", "ngpio", "label", "uevent", "", "device", "subsystem"};
    static const char *const line_files[] = {"", "direction", "value", "edge", "active_low", "uevent", "",
                                             "device", "subsystem"};
    switch (n.kind) {
    case kTop: return "";
    case kRoot: return "class";
    case kPinctrl: return "pinctrl";
    case kExport: return "export";
    case kUnexport: return "unexport";
    case kChipDir: case kChipLink: return chip_name(n.index);
    case kBankDir: return bank_names[n.index];
    case kGdevDir: return "gpiochip" + std::to_string(n.index);
    case kGlueDir: return "gpio";
    case kLineDir: case kLineLink: return line_name(n.index);
    default:
        return is_chip_node(n.kind) ? chip_files[n.kind - kChipDir] : line_files[n.kind - kLineDir];
    }
}

// The path below /sys/class/gpio the operation log names a node by:
// "export", "gpiochip0/label", "gpio5/value" (a device directory's own
// files under its class name).
std::string node_path(Node n)
{
    if (n.kind == kTop || n.kind == kRoot)
        return "";
    bool chip_file = is_chip_node(n.kind) && n.kind != kChipDir && n.kind != kChipLink && n.kind < kBankDir;
    bool line_file = is_line_node(n.kind) && n.kind != kLineDir && n.kind != kLineLink;
    if (chip_file)
        return chip_name(n.index) + "/" + node_name(n);
    if (line_file)
        return line_name(n.index) + "/" + node_name(n);
    return node_name(n);
}

std::string link_target(Node n)
{
    int chip = is_line_node(n.kind) ? n.index / kLinesPerChip : n.index;
    std::string glue = std::string("../../devices/platform/pinctrl/") + bank_names[chip] + "/gpiochip" +
                       std::to_string(chip) + "/gpio/";
    switch (n.kind) {
    case kChipLink: return glue + chip_name(n.index);
    case kLineLink: return glue + line_name(n.index);
    case kChipDevice: case kLineDevice: return "../../../gpiochip" + std::to_string(chip);
    default: return kSubsystemTarget;
    }
}

struct stat node_stat(const GpioState &s, Node n)
{
    struct stat st {};
    st.st_ino = encode(n);
    st.st_mode = node_mode(n.kind);
    st.st_nlink = 1;
    st.st_blksize = kPageSize;
    int64_t t = is_line_node(n.kind) ? s.model.lines[n.index].exported_at : s.started;
    st.st_mtim.tv_sec = static_cast<time_t>(t / 1000000000);
    st.st_mtim.tv_nsec = static_cast<long>(t % 1000000000);
    st.st_atim = st.st_ctim = st.st_mtim;
    if (is_dir(n.kind))
        st.st_nlink = 2;
    else if (is_link(n.kind))
        st.st_size = static_cast<off_t>(link_target(n).size());
    else
        st.st_size = kPageSize;  // sysfs attributes all claim one page
    return st;
}

void fill_entry(const GpioState &s, Node n, fuse_entry_param *e)
{
    *e = fuse_entry_param{};
    e->ino = encode(n);
    e->attr = node_stat(s, n);
    e->attr_timeout = 0;
    e->entry_timeout = 0;
}

struct DirEntry {
    std::string name;
    Node node;
};

Node parent_of(Node dir)
{
    switch (dir.kind) {
    case kRoot: case kPinctrl: return {kTop, -1};
    case kBankDir: return {kPinctrl, -1};
    case kGdevDir: return {kBankDir, dir.index};
    case kGlueDir: return {kGdevDir, dir.index};
    case kChipDir: return {kGlueDir, dir.index};
    case kLineDir: return {kGlueDir, dir.index / kLinesPerChip};
    default: return {kTop, -1};
    }
}

// The directory's entries that exist now (mu held), without "." and "..".
std::vector<DirEntry> list_dir(const GpioState &s, Node dir)
{
    std::vector<Node> nodes;
    switch (dir.kind) {
    case kTop:
        nodes = {{kRoot, -1}, {kPinctrl, -1}};
        break;
    case kRoot:
        nodes = {{kExport, -1}, {kUnexport, -1}};
        for (int c = 0; c < kChips; c++)
            nodes.push_back({kChipLink, c});
        for (int i = 0; i < kLines; i++)
            nodes.push_back({kLineLink, i});
        break;
    case kPinctrl:
        for (int c = 0; c < kChips; c++)
            nodes.push_back({kBankDir, c});
        break;
    case kBankDir: nodes = {{kGdevDir, dir.index}}; break;
    case kGdevDir: nodes = {{kGlueDir, dir.index}}; break;
    case kGlueDir:
        nodes = {{kChipDir, dir.index}};
        for (int i = dir.index * kLinesPerChip; i < (dir.index + 1) * kLinesPerChip; i++)
            nodes.push_back({kLineDir, i});
        break;
    case kChipDir:
        for (int k = kChipBase; k <= kChipSubsystem; k++)
            if (k != kChipLink)
                nodes.push_back({k, dir.index});
        break;
    case kLineDir:
        for (int k = kLineDirection; k <= kLineSubsystem; k++)
            if (k != kLineLink)
                nodes.push_back({k, dir.index});
        break;
    default:
        break;
    }
    std::vector<DirEntry> out;
    for (Node n : nodes) {
        // A line's link and directory exist while it is exported.
        Node probe = n.kind == kLineLink ? Node{kLineDir, n.index} : n;
        if (node_exists(s, probe))
            out.push_back({node_name(n), n});
    }
    return out;
}

// "gpio<decimal>" exactly as the kernel names the directory.
int parse_line_dir_name(const char *name)
{
    if (std::strncmp(name, "gpio", 4) != 0)
        return -1;
    const char *digits = name + 4;
    if (!*digits || (digits[0] == '0' && digits[1]) || std::strlen(digits) > 3)
        return -1;
    int n = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n < kLines ? n : -1;
}

Node lookup_child(const GpioState &s, Node parent, const char *name)
{
    if (!is_dir(parent.kind) || !node_exists(s, parent))
        return {};
    for (const DirEntry &e : list_dir(s, parent))
        if (e.name == name)
            return e.node;
    return {};
}

uint64_t node_event(const GpioState &s, const OpenFile &f)
{
    return f.kind == kLineValue ? s.model.lines[f.index].event : 1;
}

bool file_is_stale(const GpioState &s, const OpenFile &f)
{
    if (!is_line_node(f.kind))
        return false;
    const Line &l = s.model.lines[f.index];
    return !l.exported || l.instance != f.instance;
}

int file_line(const OpenFile &f) { return is_line_node(f.kind) ? f.index : -1; }

// Runs the node's show: 0 and the text, or -errno. A class device without
// a device number, driver or device-tree node has nothing in its uevent.
// A write to a uevent file asks for a synthetic event (kobject_synth_uevent):
// an action, optionally followed by a UUID and KEY=VALUE pairs.
long uevent_store(const std::string &text)
{
    static const char *const actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
    std::string line = text.substr(0, text.find('\0'));
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::string action = line.substr(0, line.find(' '));
    bool known = false;
    for (const char *a : actions)
        known = known || action == a;
    if (!known)
        return -EINVAL;
    if (action.size() < line.size()) {
        // The first argument is the event's UUID: 8-4-4-4-12 hex digits.
        std::string uuid = line.substr(action.size() + 1);
        uuid = uuid.substr(0, uuid.find(' '));
        if (uuid.size() != 36)
            return -EINVAL;
        for (size_t i = 0; i < uuid.size(); i++) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i])))
                return -EINVAL;
        }
    }
    return static_cast<long>(text.size());
}

int show(GpioState &s, const OpenFile &f, std::string *text)
{
    switch (f.kind) {
    case kChipBase: *text = std::to_string(f.index * kLinesPerChip) + "\n"; return 0;
    case kChipNgpio: *text = std::to_string(kLinesPerChip) + "\n"; return 0;
    case kChipLabel: *text = "gpio" + std::to_string(f.index) + "\n"; return 0;
    case kChipUevent: case kLineUevent: *text = ""; return 0;
    case kLineDirection: *text = direction_show(s.model.lines[f.index]); return 0;
    case kLineValue: return value_show(s.model.lines[f.index], text);
    case kLineEdge: *text = edge_show(s.model.lines[f.index]); return 0;
    case kLineActiveLow: *text = active_low_show(s.model.lines[f.index]); return 0;
    default: return -EIO;
    }
}

// ---- operations -----------------------------------------------------------

// Replies: the entry with zero timeouts, or ENOENT without a negative entry.
void gpio_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    GpioState &s = state_of(req);
    fuse_entry_param e;
    {
        std::lock_guard lock(s.mu);
        Node p = decode(parent);
        Node n = lookup_child(s, p, name);
        if (n.kind == kNoNode) {
            if (p.kind == kRoot || p.kind == kLineDir) {
                std::string path = p.kind == kRoot ? name : node_path(p) + "/" + name;
                int line = p.kind == kLineDir ? p.index : parse_line_dir_name(name);
                s.model.log(path, line, "lookup", "", ENOENT);
            }
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_entry(s, n, &e);
    }
    fuse_reply_entry(req, &e);
}

// Replies: the link's target.
void gpio_readlink(fuse_req_t req, fuse_ino_t ino)
{
    Node n = decode(ino);
    if (!is_link(n.kind)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    GpioState &s = state_of(req);
    {
        std::lock_guard lock(s.mu);
        if (!node_exists(s, n.kind == kLineLink ? Node{kLineDir, n.index} : n)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
    }
    fuse_reply_readlink(req, link_target(n).c_str());
}

// Replies: the attributes of any node, also of a line no longer exported (an
// open descriptor still has an inode to fstat).
void gpio_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    if (n.kind == kNoNode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    {
        std::lock_guard lock(s.mu);
        st = node_stat(s, n);
    }
    fuse_reply_attr(req, &st, 0);
}

// Replies: the unchanged attributes. Truncation (O_TRUNC from the shell's
// ">") is accepted and means nothing to an attribute, as in sysfs.
void gpio_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi)
{
    gpio_getattr(req, ino, fi);
}

// sysfs directories take no new names: creating a file is EACCES (the VFS
// answer for a directory without create), everything else EPERM.
void gpio_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
void gpio_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { fuse_reply_err(req, EPERM); }
void gpio_unlink(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void gpio_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void gpio_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned)
{
    fuse_reply_err(req, EPERM);
}
void gpio_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
void gpio_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *)
{
    fuse_reply_err(req, EACCES);
}

const char *access_text(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return "r";
    case O_WRONLY: return "w";
    default: return "rw";
    }
}

// Replies: EACCES when the file's mode lacks the asked access (kernfs checks
// this at open, so root is refused too), ENOENT for a node that is gone;
// otherwise a direct-I/O, seekable handle.
void gpio_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    std::lock_guard lock(s.mu);
    int err = node_exists(s, n) ? open_permission_error(req, node_mode(n.kind), fi->flags, true) : ENOENT;
    int line = is_line_node(n.kind) ? n.index : -1;
    s.model.log(node_path(n), line, "open", access_text(fi->flags), err);
    if (err) {
        fuse_reply_err(req, err);
        return;
    }
    auto *f = new OpenFile;
    f->ino = ino;
    f->kind = n.kind;
    f->index = n.index;
    f->is_value = n.kind == kLineValue;
    f->instance = is_line_node(n.kind) ? s.model.lines[n.index].instance : 0;
    s.files.insert(f);
    fi->fh = reinterpret_cast<uint64_t>(f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The opener was interrupted: no release will come for this handle.
        s.files.erase(f);
        delete f;
    }
}

OpenFile &file_of(fuse_file_info *fi) { return *reinterpret_cast<OpenFile *>(fi->fh); }

// Replies: ENODEV for a file of an unexported line. The value file is a
// preallocated attribute: every read, at any offset and also at its end,
// copies the node's event counter and runs the show, and answers the text
// from the offset on. The other attributes are sequential files: a read at
// offset 0 (or the first read of a descriptor) runs the show, and further
// offsets continue in that text.
void gpio_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    OpenFile &f = file_of(fi);
    std::string reply;
    int err = 0;
    {
        std::lock_guard lock(s.mu);
        Node n{f.kind, f.index};
        if (file_is_stale(s, f)) {
            err = ENODEV;
        } else if (off == 0 || !f.has_shown || f.is_value) {
            f.event = node_event(s, f);
            std::string text;
            int r = show(s, f, &text);
            if (r < 0) {
                err = -r;
                f.has_shown = false;
            } else {
                f.shown = text;
                f.has_shown = true;
            }
        }
        if (!err) {
            size_t start = std::min(static_cast<size_t>(off), f.shown.size());
            reply = f.shown.substr(start, size);
        }
        s.model.log(node_path(n), file_line(f), "read", reply, err);
        // A closed-loop edge train waits for this read.
        if (f.is_value && err != ENODEV && s.trains[f.index] && !s.trains[f.index]->done &&
            s.trains[f.index]->handshake > 0)
            s.cv.notify_all();
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, reply.data(), reply.size());
}

// Replies: the byte count the store took (at most one page of the write) or
// its error; ENODEV for a file of an unexported line. The offset is ignored:
// every write() is one store.
void gpio_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    OpenFile &f = file_of(fi);
    if (size == 0) {
        fuse_reply_write(req, 0);
        return;
    }
    std::string text(buf, std::min(size, kPageSize));
    long r;
    {
        std::lock_guard lock(s.mu);
        int line = file_line(f);
        if (file_is_stale(s, f)) {
            r = -ENODEV;
        } else {
            switch (f.kind) {
            case kExport: r = export_store(s.model, text, &line); break;
            case kUnexport: r = unexport_store(s.model, text, &line); break;
            case kLineDirection: r = direction_store(s.model, f.index, text); break;
            case kLineValue: r = value_store(s.model, f.index, text); break;
            case kLineEdge: r = edge_store(s.model, f.index, text); break;
            case kLineActiveLow: r = active_low_store(s.model, f.index, text); break;
            case kChipUevent: case kLineUevent: r = uevent_store(text); break;
            default: r = -EIO; break;
            }
        }
        s.model.log(node_path({f.kind, f.index}), line, "write", text, r < 0 ? static_cast<int>(-r) : 0);
    }
    if (r < 0)
        fuse_reply_err(req, static_cast<int>(-r));
    else
        fuse_reply_write(req, static_cast<size_t>(r));
}

// Replies: POLLIN|POLLOUT|POLLRDNORM|POLLWRNORM always, with POLLPRI|POLLERR
// while the file has not read the node's latest event (or the line is gone).
// The handle replaces the file's previous one; an edge notifies it.
void gpio_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph)
{
    GpioState &s = state_of(req);
    OpenFile &f = file_of(fi);
    unsigned revents = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    {
        std::lock_guard lock(s.mu);
        if (ph) {
            if (f.ph)
                fuse_pollhandle_destroy(f.ph);
            f.ph = ph;
        }
        if (file_is_stale(s, f) || f.event != node_event(s, f))
            revents |= POLLPRI | POLLERR;
        s.model.log(node_path({f.kind, f.index}), file_line(f), "poll", (revents & POLLPRI) ? "pri" : "", 0);
    }
    fuse_reply_poll(req, revents);
}

void gpio_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void gpio_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    OpenFile *f = &file_of(fi);
    {
        std::lock_guard lock(s.mu);
        s.model.log(node_path({f->kind, f->index}), file_line(*f), "close", "", 0);
        if (f->ph)
            fuse_pollhandle_destroy(f->ph);
        s.files.erase(f);
        delete f;
    }
    fuse_reply_err(req, 0);
}

struct DirHandle {
    std::vector<DirEntry> entries;
};

// Replies: ENOENT for a line directory that is gone; the listing is taken at
// opendir so that a long readdir sees one consistent set.
void gpio_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    auto *d = new DirHandle;
    {
        std::lock_guard lock(s.mu);
        if (!node_exists(s, n) || !is_dir(n.kind)) {
            delete d;
            fuse_reply_err(req, ENOENT);
            return;
        }
        d->entries.push_back({".", n});
        d->entries.push_back({"..", parent_of(n)});
        for (auto &e : list_dir(s, n))
            d->entries.push_back(std::move(e));
    }
    fi->fh = reinterpret_cast<uint64_t>(d);
    if (fuse_reply_open(req, fi) != 0)
        delete d;
}

void gpio_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    auto *d = reinterpret_cast<DirHandle *>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < d->entries.size(); i++) {
        struct stat st {};
        st.st_ino = encode(d->entries[i].node);
        st.st_mode = node_mode(d->entries[i].node.kind);
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, d->entries[i].name.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void gpio_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    delete reinterpret_cast<DirHandle *>(fi->fh);
    fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops gpio_ops = {
    .lookup = gpio_lookup,
    .getattr = gpio_getattr,
    .setattr = gpio_setattr,
    .readlink = gpio_readlink,
    .mknod = gpio_mknod,
    .mkdir = gpio_mkdir,
    .unlink = gpio_unlink,
    .rmdir = gpio_unlink,
    .symlink = gpio_symlink,
    .rename = gpio_rename,
    .link = gpio_link,
    .open = gpio_open,
    .read = gpio_read,
    .write = gpio_write,
    .flush = gpio_flush,
    .release = gpio_release,
    .opendir = gpio_opendir,
    .readdir = gpio_readdir,
    .releasedir = gpio_releasedir,
    .create = gpio_create,
    .poll = gpio_poll,
};

// "N[,N...]" of line numbers; false on anything else.
bool parse_line_list(const std::string &text, std::vector<int> *lines)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || n < 0 || n >= kLines)
            return false;
        lines->push_back(static_cast<int>(n));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

void *gpio_create_state(const Options &opts)
{
    auto s = std::make_unique<GpioState>();
    s->started = realtime_ns();
    for (auto [key, apply] : {std::pair<const char *, void (*)(Line &)>{"gpio-noirq", [](Line &l) { l.can_irq = false; }},
                              {"gpio-claimed", [](Line &l) { l.claimed = true; }}}) {
        auto it = opts.find(key);
        if (it == opts.end())
            continue;
        std::vector<int> lines;
        if (!parse_line_list(it->second, &lines)) {
            std::fprintf(stderr, "boardsimd: --%s wants line numbers 0 to %d separated by commas, not \"%s\"\n",
                         key, kLines - 1, it->second.c_str());
            return nullptr;
        }
        for (int n : lines)
            apply(s->model.lines[n]);
    }
    // The edge trains run where the device's session loop does.
    auto pin = opts.find("gpio-cpus");
    std::string why;
    if (pin != opts.end() && !parse_cpu_list(pin->second, &s->train_cpus, &why))
        return nullptr;  // the daemon has said why already
    return s.release();
}

void gpio_attach(void *state, fuse_session *se)
{
    auto &s = *static_cast<GpioState *>(state);
    std::lock_guard lock(s.mu);
    s.se = se;
    s.session_alive = true;
}

ControlReply gpio_control(void *state, const std::vector<std::string> &words)
{
    return control(*static_cast<GpioState *>(state), words);
}

void gpio_destroy_state(void *state)
{
    auto *s = static_cast<GpioState *>(state);
    stop_trains(*s);
    {
        std::lock_guard lock(s->mu);
        s->session_alive = false;
        for (OpenFile *f : s->files) {
            if (f->ph)
                fuse_pollhandle_destroy(f->ph);
            delete f;
        }
        s->files.clear();
    }
    delete s;
}

} // namespace

void wake_pollers(GpioState &s, int line)
{
    if (!s.session_alive || !s.se || fuse_session_exited(s.se))
        return;
    // Files left from an earlier export wait on a node that is gone, which
    // nothing wakes any more (their next poll reports the loss by itself).
    for (OpenFile *f : s.files)
        if (f->kind == kLineValue && f->index == line && f->ph && !file_is_stale(s, *f)) {
            fuse_lowlevel_notify_poll(f->ph);
            fuse_pollhandle_destroy(f->ph);
            f->ph = nullptr;
        }
}

} // namespace boardsim::gpio

namespace boardsim {

const Device gpio_device = {
    .name = "gpio",
    .ops = &gpio::gpio_ops,
    .create = gpio::gpio_create_state,
    .attach = gpio::gpio_attach,
    .control = gpio::gpio_control,
    .quiesce = [](void *state) { gpio::quiesce(*static_cast<gpio::GpioState *>(state)); },
    .destroy = gpio::gpio_destroy_state,
};

} // namespace boardsim
