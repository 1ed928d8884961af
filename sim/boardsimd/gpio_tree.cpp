/*
 * Maps inode numbers to nodes of a simulated sysfs GPIO tree and back by arithmetic, so no table
 * of nodes is kept. A node is a kind plus a bank or line index; the kind selects its mode, name,
 * link target and parent. Which nodes exist follows from the exported and has_edge_file fields of
 * the model's lines, tested in node_exists. Listing a directory builds its candidates and filters
 * them through that test, and lookup searches the listing, so the two agree. Nothing here changes
 * the model.
 */
#include "gpio_tree.h"

#include <cstring>

namespace boardsim::gpio {

namespace {

constexpr fuse_ino_t kClassIno = 4;
constexpr fuse_ino_t kPinctrlIno = 5;
constexpr fuse_ino_t kChipInoBase = 16;
constexpr fuse_ino_t kLineInoBase = 1024;
// A stride must be at least the number of kinds per bank (12) or per line (9), or neighbours would
// share inode numbers.
constexpr int kChipStride = 16;
constexpr int kLineStride = 16;

// The banks' platform devices, as the device tree names them.
const char *const bank_names[kChips] = {"fdd60000.gpio", "fe740000.gpio", "fe750000.gpio", "fe760000.gpio",
                                        "fe770000.gpio"};

// A range test on the enum: a new per-bank kind has to go between kChipDir and kBankGlueDir.
bool is_chip_node(int kind) { return kind >= kChipDir && kind <= kBankGlueDir; }

// Named by the bank's first line, so bank 1 gives gpiochip32; the gpio_device directory uses the
// bank number instead, gpiochip1.
std::string chip_name(int chip) { return "gpiochip" + std::to_string(chip * kLinesPerChip); }
std::string line_name(int line) { return "gpio" + std::to_string(line); }

} // namespace

// Has no upper bound, so the per-line kinds must remain last in the enum.
bool is_line_node(int kind) { return kind >= kLineDir; }

bool is_dir(int kind)
{
    return kind == kMountDir || kind == kClassDir || kind == kPinctrl || kind == kChipDir || kind == kBankDir ||
           kind == kGdevDir || kind == kGdevGlueDir || kind == kBankGlueDir || kind == kLineDir;
}

bool is_link(int kind)
{
    return kind == kChipLink || kind == kChipDevice || kind == kChipSubsystem || kind == kLineLink ||
           kind == kLineDevice || kind == kLineSubsystem;
}

Node decode(fuse_ino_t ino)
{
    switch (ino) {
    case FUSE_ROOT_ID: return {kMountDir, -1};
    case 2: return {kExport, -1};
    case 3: return {kUnexport, -1};
    case kClassIno: return {kClassDir, -1};
    case kPinctrlIno: return {kPinctrl, -1};
    default: break;
    }
    if (ino >= kChipInoBase && ino < kChipInoBase + kChips * kChipStride) {
        int sub = static_cast<int>((ino - kChipInoBase) % kChipStride);
        // Offsets 12 to 15 of a bank's stride are unused; they fall through to the empty node at
        // the end.
        if (sub <= kBankGlueDir - kChipDir)
            return {kChipDir + sub, static_cast<int>((ino - kChipInoBase) / kChipStride)};
    }
    if (ino >= kLineInoBase && ino < kLineInoBase + kLines * kLineStride) {
        int sub = static_cast<int>((ino - kLineInoBase) % kLineStride);
        if (sub <= kLineSubsystem - kLineDir)
            return {kLineDir + sub, static_cast<int>((ino - kLineInoBase) / kLineStride)};
    }
    return {};
}

// Inverse of decode: gpio5/value gives 1024 + 5 * 16 + 2 = 1106. A kind that is neither single nor
// per bank is taken as a line's, so kNoNode must not be passed.
fuse_ino_t encode(Node n)
{
    switch (n.kind) {
    case kMountDir: return FUSE_ROOT_ID;
    case kExport: return 2;
    case kUnexport: return 3;
    case kClassDir: return kClassIno;
    case kPinctrl: return kPinctrlIno;
    default: break;
    }
    if (is_chip_node(n.kind))
        return kChipInoBase + static_cast<fuse_ino_t>(n.index * kChipStride + (n.kind - kChipDir));
    return kLineInoBase + static_cast<fuse_ino_t>(n.index * kLineStride + (n.kind - kLineDir));
}

bool node_exists(const Model &m, Node n)
{
    // Has to come first, as kNoNode is no line kind and would pass below as a permanent node.
    if (n.kind == kNoNode)
        return false;
    if (n.kind == kGdevGlueDir) {
        // The driver core removes a glue directory with its last device.
        for (int i = n.index * kLinesPerChip; i < (n.index + 1) * kLinesPerChip; i++)
            if (m.lines[i].exported)
                return true;
        return false;
    }
    if (!is_line_node(n.kind))
        return true;
    const Line &l = m.lines[n.index];
    // Covers the line's link in the class directory too, so link and device directory come and go
    // together.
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

std::string node_name(Node n)
{
    // Both tables are indexed by the kind's offset from its directory kind and must follow the
    // enum's order. The empty slots are kinds the switch names itself.
    static const char *const chip_files[] = {"", "base", "ngpio", "label", "uevent", "", "device", "subsystem"};
    static const char *const line_files[] = {"", "direction", "value", "edge", "active_low", "uevent", "",
                                             "device", "subsystem"};
    switch (n.kind) {
    case kMountDir: return "";
    case kClassDir: return "class";
    case kPinctrl: return "pinctrl";
    case kExport: return "export";
    case kUnexport: return "unexport";
    case kChipDir: case kChipLink: return chip_name(n.index);
    case kBankDir: return bank_names[n.index];
    case kGdevDir: return "gpiochip" + std::to_string(n.index);
    case kGdevGlueDir: case kBankGlueDir: return "gpio";
    case kLineDir: case kLineLink: return line_name(n.index);
    default:
        return is_chip_node(n.kind) ? chip_files[n.kind - kChipDir] : line_files[n.kind - kLineDir];
    }
}

std::string node_path(Node n)
{
    if (n.kind == kMountDir || n.kind == kClassDir)
        return "";
    // The bound at kBankDir leaves out the platform-side directories, which are logged by bare
    // name.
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
    std::string bank = std::string("../../devices/platform/pinctrl/") + bank_names[chip];
    switch (n.kind) {
    case kChipLink: return bank + "/gpio/" + chip_name(n.index);
    case kLineLink: return bank + "/gpiochip" + std::to_string(chip) + "/gpio/" + line_name(n.index);
    // sysfs_create_link makes the shortest relative path from the class
    // directory to the target.
    case kChipDevice: return std::string("../../../") + bank_names[chip];
    case kLineDevice: return "../../../gpiochip" + std::to_string(chip);
    // Six steps climb from the chip's class device to the sysfs root; a line's directory lies one
    // level deeper, under gpiochip<c>, and needs seven.
    case kChipSubsystem: return "../../../../../../class/gpio";
    default: return "../../../../../../../class/gpio";
    }
}

// Meant for directories; the mount's root is its own parent.
Node parent_of(Node dir)
{
    switch (dir.kind) {
    case kClassDir: case kPinctrl: return {kMountDir, -1};
    case kBankDir: return {kPinctrl, -1};
    case kGdevDir: return {kBankDir, dir.index};
    case kGdevGlueDir: return {kGdevDir, dir.index};
    case kBankGlueDir: return {kBankDir, dir.index};
    case kChipDir: return {kBankGlueDir, dir.index};
    case kLineDir: return {kGdevGlueDir, dir.index / kLinesPerChip};
    default: return {kMountDir, -1};
    }
}

std::vector<DirEntry> list_dir(const Model &m, Node dir)
{
    std::vector<Node> nodes;
    switch (dir.kind) {
    case kMountDir:
        nodes = {{kClassDir, -1}, {kPinctrl, -1}};
        break;
    case kClassDir:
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
    case kBankDir: nodes = {{kGdevDir, dir.index}, {kBankGlueDir, dir.index}}; break;
    case kGdevDir: nodes = {{kGdevGlueDir, dir.index}}; break;
    case kBankGlueDir: nodes = {{kChipDir, dir.index}}; break;
    case kGdevGlueDir:
        for (int i = dir.index * kLinesPerChip; i < (dir.index + 1) * kLinesPerChip; i++)
            nodes.push_back({kLineDir, i});
        break;
    case kChipDir:
        // The loop runs over consecutive kinds, and the link kind among them is skipped because it
        // belongs to the class directory.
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
    // The candidates include unexported lines and missing edge files; this is the one place they
    // are dropped.
    for (Node n : nodes) {
        if (node_exists(m, n))
            out.push_back({node_name(n), n});
    }
    return out;
}

// Exactly as the kernel names the directory: no sign, no leading zero.
int parse_line_dir_name(const char *name)
{
    if (std::strncmp(name, "gpio", 4) != 0)
        return -1;
    const char *digits = name + 4;
    // Rejects "gpio", "gpio05" and, by length, "gpiochip0", while "gpio0" passes. Three digits at
    // most also keep the sum below 1000, so it cannot overflow.
    if (!*digits || (digits[0] == '0' && digits[1]) || std::strlen(digits) > 3)
        return -1;
    int n = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    // A number in range is returned whether or not that line is exported.
    return n < kLines ? n : -1;
}

Node lookup_child(const Model &m, Node parent, const char *name)
{
    if (!is_dir(parent.kind) || !node_exists(m, parent))
        return {};
    // The same name can give different nodes: gpio5 is a link in the class directory but a
    // directory under its bank's gpio_device.
    for (const DirEntry &e : list_dir(m, parent))
        if (e.name == name)
            return e.node;
    return {};
}

} // namespace boardsim::gpio
