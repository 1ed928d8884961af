/*
 * Builds a fixed table of directories, links, text attributes and device nodes for two I2C
 * controllers, and answers queries about it by inode number. A node's position in the vector is
 * its identity: index i is inode i + 1, so the order of the add calls decides the numbers and the
 * root must come first. The first query builds the table through tree(); it is constant from then
 * on, so returned node pointers stay valid and readers need no lock. Name and directory queries
 * scan the parent fields.
 */
#include "i2c_tree.h"

#include <cstring>

namespace boardsim {

namespace {

struct Tree {
    std::vector<I2cNode> nodes;  // inode i + 1

    // The size after the push is the new node's inode. A parent has to be added before its
    // children, which need that number.
    fuse_ino_t add(fuse_ino_t parent, std::string name, I2cNodeKind kind, mode_t mode, std::string text = "",
                   int bus = -1)
    {
        nodes.push_back({parent, std::move(name), kind, mode, std::move(text), bus});
        return nodes.size();
    }
    fuse_ino_t dir(fuse_ino_t parent, std::string name) { return add(parent, std::move(name), I2cNodeKind::kDir, S_IFDIR | 0755); }
    void attr(fuse_ino_t parent, std::string name, std::string text)
    {
        add(parent, std::move(name), I2cNodeKind::kAttr, S_IFREG | 0444, std::move(text));
    }
    void link(fuse_ino_t parent, std::string name, std::string target)
    {
        add(parent, std::move(name), I2cNodeKind::kLink, S_IFLNK | 0777, std::move(target));
    }
};

struct Controller {
    int bus;
    const char *platform;  // the controller's platform device, as the device tree names it
};

const Controller kControllers[] = {{3, "fe5c0000.i2c"}, {5, "fe5e0000.i2c"}};
// rk3x_i2c_probe names every adapter so.
const char *const kAdapterName = "rk3x-i2c\n";
// i2c-dev's character devices: major 89, minor the bus number.
constexpr int kI2cMajor = 89;

Tree build()
{
    Tree t;
    // Parent 0 is no inode. The controllers' nodes follow as inodes 2 and 3, then class as 4 and
    // bus as 5.
    t.add(0, "", I2cNodeKind::kDir, S_IFDIR | 0755);  // the root, inode 1
    for (const Controller &c : kControllers)
        t.add(FUSE_ROOT_ID, "i2c-" + std::to_string(c.bus), I2cNodeKind::kDevNode, S_IFREG | 0600, "", c.bus);
    fuse_ino_t cls = t.dir(FUSE_ROOT_ID, "class");
    fuse_ino_t bus = t.dir(FUSE_ROOT_ID, "bus");
    for (const Controller &c : kControllers) {
        std::string adapter = "i2c-" + std::to_string(c.bus);
        // Link targets are counted from where the directories are bound under /sys, not from this
        // mount. From /sys/class/i2c-dev two steps up reach /sys; from /sys/bus/i2c/devices it
        // takes three.
        std::string from_sys = std::string("devices/platform/") + c.platform + "/" + adapter;
        t.link(cls, adapter, "../../" + from_sys + "/i2c-dev/" + adapter);
        t.link(bus, adapter, "../../../" + from_sys);
        if (c.bus == 5)
            t.link(bus, "5-0050", "../../../" + from_sys + "/5-0050");
        fuse_ino_t adap = t.dir(t.dir(FUSE_ROOT_ID, c.platform), adapter);
        t.attr(adap, "name", kAdapterName);
        t.link(adap, "subsystem", "../../../../bus/i2c");
        fuse_ino_t cdev = t.dir(t.dir(adap, "i2c-dev"), adapter);
        t.attr(cdev, "name", kAdapterName);
        t.attr(cdev, "dev", std::to_string(kI2cMajor) + ":" + std::to_string(c.bus) + "\n");
        // Three steps up lead from i2c-dev/i2c-N to the platform device, and the adapter's name
        // leads back down.
        t.link(cdev, "device", "../../../" + adapter);
        t.link(cdev, "subsystem", "../../../../../../class/i2c-dev");
        // The AT24C02 the device tree declares, bound to at24: the EEPROM
        // device serves its directory, mounted over this empty one.
        if (c.bus == 5)
            t.dir(adap, "5-0050");
    }
    return t;
}

const Tree &tree()
{
    // A local static is initialised once, even when several threads make the first call together.
    static const Tree t = build();
    return t;
}

} // namespace

const I2cNode *i2c_node(fuse_ino_t ino)
{
    const Tree &t = tree();
    // Testing for 0 first keeps ino - 1 from wrapping around.
    return ino >= 1 && ino <= t.nodes.size() ? &t.nodes[ino - 1] : nullptr;
}

fuse_ino_t i2c_child(fuse_ino_t parent, const char *name)
{
    const Tree &t = tree();
    // Starts past the root, which is nobody's child. A parent that is a file or unknown matches
    // nothing and gives 0.
    for (size_t i = 1; i < t.nodes.size(); i++)
        if (t.nodes[i].parent == parent && t.nodes[i].name == name)
            return i + 1;
    return 0;
}

std::vector<fuse_ino_t> i2c_children(fuse_ino_t dir)
{
    std::vector<fuse_ino_t> out;
    const Tree &t = tree();
    for (size_t i = 1; i < t.nodes.size(); i++)
        if (t.nodes[i].parent == dir)
            out.push_back(i + 1);
    return out;
}

} // namespace boardsim
