// The sysfs GPIO class (/sys/class/gpio) as a FUSE filesystem: the
// operations on the tree gpio_tree.h lays out.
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
#include "gpio_tree.h"

#include "devutil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace boardsim::gpio {

namespace {

constexpr size_t kPageSize = 4096;

GpioState &state_of(fuse_req_t req) { return *static_cast<GpioState *>(fuse_req_userdata(req)); }

uint64_t node_instance(const GpioState &s, Node n)
{
    return is_line_node(n.kind) ? s.model.lines[n.index].instance : 0;
}

// Whether a setattr has given the node attributes of its own (in this
// export, for a line's).
bool node_attr_kept(const GpioState &s, Node n)
{
    auto it = s.attrs.find(encode(n));
    return it != s.attrs.end() && it->second.instance == node_instance(s, n);
}

// The node's mode, owner and times: root's, with the mode its kind starts
// with and the times it was made at, until a setattr of this node.
NodeAttr node_attr(const GpioState &s, Node n)
{
    if (node_attr_kept(s, n))
        return s.attrs.at(encode(n));
    int64_t t = is_line_node(n.kind) ? s.model.lines[n.index].exported_at : s.started;
    return {node_mode(n.kind) & 07777, 0, 0, node_instance(s, n), t, t, t};
}

// The node's own attributes, made at its first change as kernfs makes them
// (kernfs_iattrs): its mode and owner so far, and all three times now.
NodeAttr &own_attr(GpioState &s, Node n, int64_t now)
{
    if (!node_attr_kept(s, n)) {
        NodeAttr a = node_attr(s, n);
        a.atime = a.mtime = a.ctime = now;
        s.attrs[encode(n)] = a;
    }
    return s.attrs[encode(n)];
}

struct timespec time_spec(int64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

struct stat node_stat(const GpioState &s, Node n)
{
    struct stat st {};
    NodeAttr a = node_attr(s, n);
    st.st_ino = encode(n);
    st.st_mode = (node_mode(n.kind) & S_IFMT) | a.perm;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_nlink = 1;
    st.st_blksize = kPageSize;
    st.st_atim = time_spec(a.atime);
    st.st_mtim = time_spec(a.mtime);
    st.st_ctim = time_spec(a.ctime);
    // kernfs gives its links no size, and its attributes all claim one page.
    if (is_dir(n.kind))
        st.st_nlink = 2;
    else if (!is_link(n.kind))
        st.st_size = kPageSize;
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

// Runs the node's show: 0 and the text, or -errno. A class device without
// a device number, driver or device-tree node has nothing in its uevent.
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

// The caller's access `mask` to an existing node, as its mode and owner
// decide: EACCES or 0.
int node_access_error(fuse_req_t req, const GpioState &s, Node n, int mask)
{
    NodeAttr a = node_attr(s, n);
    return access_error(req, a.perm, a.uid, a.gid, is_dir(n.kind), mask);
}

// Replies: the entry with zero timeouts; EACCES when the caller may not
// search the directory (its mode, as chmod left it); or ENOENT without a
// negative entry. Every path walk comes here (nothing is cached), so a
// directory's mode holds as in sysfs.
void gpio_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    GpioState &s = state_of(req);
    fuse_entry_param e;
    {
        std::lock_guard lock(s.mu);
        Node p = decode(parent);
        if (node_exists(s.model, p) && is_dir(p.kind)) {
            if (int err = node_access_error(req, s, p, X_OK)) {
                fuse_reply_err(req, err);
                return;
            }
        }
        Node n = lookup_child(s.model, p, name);
        if (n.kind == kNoNode) {
            if (p.kind == kClassDir || p.kind == kLineDir) {
                std::string path = p.kind == kClassDir ? name : node_path(p) + "/" + name;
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
        if (!node_exists(s.model, n)) {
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

// Replies: the attributes after the change; EPERM where setattr_prepare
// refuses a caller other than root (a chown to another owner, a chmod of a
// node it does not own, a group it is not in, times set to a given value
// on a node it does not own); EACCES for times set to now by a caller who
// neither owns the node nor may write it (may_setattr); ENOENT for a node
// that is gone. The mode, owner and times are kept on the node as kernfs
// keeps them, and the open-time checks follow them: a node's first change
// sets all its times to now (kernfs_iattrs), then the times asked for are
// set, and ctime is now. A size change means nothing to an attribute, as
// in sysfs.
void gpio_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    const fuse_ctx *ctx = fuse_req_ctx(req);
    struct stat st;
    {
        std::lock_guard lock(s.mu);
        if (!node_exists(s.model, n)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        NodeAttr a = node_attr(s, n);
        bool root = ctx->uid == 0;
        bool owner = ctx->uid == a.uid;
        // As fs/attr.c chown_ok and chgrp_ok: without CAP_CHOWN only the
        // owner may, and only to its own uid or to a group of its own (the
        // node's included), even when nothing changes.
        if ((to_set & FUSE_SET_ATTR_UID) && !(root || (owner && attr->st_uid == a.uid))) {
            fuse_reply_err(req, EPERM);
            return;
        }
        if ((to_set & FUSE_SET_ATTR_GID) &&
            !(root || (owner && (attr->st_gid == a.gid || caller_in_group(req, attr->st_gid))))) {
            fuse_reply_err(req, EPERM);
            return;
        }
        bool given_times = ((to_set & FUSE_SET_ATTR_ATIME) && !(to_set & FUSE_SET_ATTR_ATIME_NOW)) ||
                           ((to_set & FUSE_SET_ATTR_MTIME) && !(to_set & FUSE_SET_ATTR_MTIME_NOW));
        if (((to_set & FUSE_SET_ATTR_MODE) || given_times) && !(root || owner)) {
            fuse_reply_err(req, EPERM);
            return;
        }
        if ((to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) && !(root || owner)) {
            if (int err = node_access_error(req, s, n, W_OK)) {
                fuse_reply_err(req, err);
                return;
            }
        }
        int64_t now = realtime_ns();
        NodeAttr &own = own_attr(s, n, now);
        if (to_set & FUSE_SET_ATTR_UID)
            own.uid = attr->st_uid;
        if (to_set & FUSE_SET_ATTR_GID)
            own.gid = attr->st_gid;
        if (to_set & FUSE_SET_ATTR_MODE)
            own.perm = attr->st_mode & 07777;
        if (to_set & FUSE_SET_ATTR_ATIME)
            own.atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim.tv_sec * 1000000000 + attr->st_atim.tv_nsec;
        if (to_set & FUSE_SET_ATTR_MTIME)
            own.mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim.tv_sec * 1000000000 + attr->st_mtim.tv_nsec;
        own.ctime = now;
        st = node_stat(s, n);
    }
    fuse_reply_attr(req, &st, 0);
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
// otherwise a direct-I/O, seekable handle. O_TRUNC (the shell's ">") comes
// here, not as a setattr: the truncation the VFS does after the open sets
// the mtime and ctime to now, and nothing else.
void gpio_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    std::lock_guard lock(s.mu);
    int err = ENOENT;
    if (node_exists(s.model, n)) {
        NodeAttr a = node_attr(s, n);
        err = open_permission_error(req, a.perm, a.uid, a.gid, fi->flags, true);
    }
    int line = is_line_node(n.kind) ? n.index : -1;
    s.model.log(node_path(n), line, "open", access_text(fi->flags), err);
    if (err) {
        fuse_reply_err(req, err);
        return;
    }
    if (fi->flags & O_TRUNC) {
        int64_t now = realtime_ns();
        NodeAttr &own = own_attr(s, n, now);
        own.mtime = own.ctime = now;
    }
    auto *f = new OpenFile;
    f->kind = n.kind;
    f->index = n.index;
    f->is_value = n.kind == kLineValue;
    f->instance = node_instance(s, n);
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

// access(2) and chdir. Replies: 0, EACCES as the node's mode decides
// (generic_permission), ENOENT for a node that is gone.
void gpio_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    int err;
    {
        std::lock_guard lock(s.mu);
        err = node_exists(s.model, n) ? node_access_error(req, s, n, mask) : ENOENT;
    }
    fuse_reply_err(req, err);
}

struct DirHandle {
    std::vector<DirEntry> entries;
};

// Replies: ENOENT for a line directory that is gone; EACCES when the
// caller may not read it. The listing is taken at opendir so that a long
// readdir sees one consistent set.
void gpio_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    GpioState &s = state_of(req);
    Node n = decode(ino);
    auto *d = new DirHandle;
    {
        std::lock_guard lock(s.mu);
        int err = !node_exists(s.model, n) || !is_dir(n.kind) ? ENOENT : node_access_error(req, s, n, R_OK);
        if (err) {
            delete d;
            fuse_reply_err(req, err);
            return;
        }
        d->entries.push_back({".", n});
        d->entries.push_back({"..", parent_of(n)});
        for (auto &e : list_dir(s.model, n))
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

constexpr fuse_lowlevel_ops gpio_ops = with_sysfs_refusals({
    .lookup = gpio_lookup,
    .getattr = gpio_getattr,
    .setattr = gpio_setattr,
    .readlink = gpio_readlink,
    .open = gpio_open,
    .read = gpio_read,
    .write = gpio_write,
    .flush = gpio_flush,
    .release = gpio_release,
    .opendir = gpio_opendir,
    .readdir = gpio_readdir,
    .releasedir = gpio_releasedir,
    .access = gpio_access,
    .poll = gpio_poll,
});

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

void *gpio_create_state(const Options &opts, SharedParts &)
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
