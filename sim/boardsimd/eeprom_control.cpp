// Control verbs of the EEPROM device, as sim/boardsim/eeprom.py documents
// them.
#include "devutil.h"
#include "eeprom_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boardsim {
namespace {

// Parses "N [ERRNO]" of the fault verbs.
bool parse_fault(const std::vector<std::string> &w, int default_errno, int &count, int &err)
{
    long n;
    if (w.size() < 2 || w.size() > 3 || !parse_long(w[1], n) || n < 0 || n > 1000000)
        return false;
    // errno_from_name gives 0 for a name it does not know, which the return below turns into a
    // refusal. The upper limit on n keeps the cast to int exact.
    err = w.size() == 3 ? errno_from_name(w[2]) : default_errno;
    count = int(n);
    return err != 0;
}

// Parses the offset of a control read or write of len bytes, which must lie
// within the image.
bool parse_range(const std::string &off_text, long len, long &off)
{
    constexpr long size = long(kAt24c02Size);
    // len is checked first, so size - len cannot be negative, and comparing off with it avoids a
    // sum that might overflow. Offset 250 with 6 bytes passes (250 <= 250), with 7 it fails (250 >
    // 249).
    return parse_long(off_text, off) && len >= 0 && len <= size && off >= 0 && off <= size - len;
}

// A record's count below zero is a negated errno: -5 prints as "count":null,"errno":"EIO", and a
// count of 0 or more prints with "errno":null.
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
} // namespace

// Every verb checks its words before it locks, so a malformed request changes nothing. What
// belongs to the chip, its store and the bus is used under ee.bus->mu, the device's own counters,
// faults and log under ee.mu. No verb takes both, so no lock order is needed here.
ControlReply eeprom_control(Eeprom &ee, const std::vector<std::string> &w)
{
    if (w.empty())
        return reply_error("missing verb");
    const std::string &verb = w[0];
    if (verb == "read") {
        long off = 0, len = long(kAt24c02Size);
        // The length is parsed before the offset, as parse_range checks the offset against it.
        if (w.size() > 3 || (w.size() > 2 && !parse_long(w[2], len)) ||
            !parse_range(w.size() > 1 ? w[1] : "0", len, off))
            return reply_error("usage: read [OFFSET [LENGTH]] within 256 bytes");
        uint8_t buf[kAt24c02Size];
        std::lock_guard lock(ee.bus->mu);
        // Reads at an explicit offset, so the chip's word address counter stays where the last
        // transfer left it.
        if (pread(ee.bus->eeprom->store_fd, buf, size_t(len), off) != len)
            return reply_error(std::string("image read: ") + std::strerror(errno));
        return reply_ok(hex_encode(buf, size_t(len)));
    }
    if (verb == "write") {
        std::vector<uint8_t> data;
        long off;
        // The order matters: hex_decode fills data, whose size parse_range then needs. Two bytes
        // at offset 254 fit, but three are refused and do not wrap to the start as they would in a
        // read over the bus.
        if (w.size() != 3 || !hex_decode(w[2], data) || !parse_range(w[1], long(data.size()), off))
            return reply_error("usage: write OFFSET HEX within 256 bytes");
        std::lock_guard lock(ee.bus->mu);
        if (pwrite(ee.bus->eeprom->store_fd, data.data(), data.size(), off) != ssize_t(data.size()))
            return reply_error(std::string("image write: ") + std::strerror(errno));
        return reply_ok();
    }
    if (verb == "fail_writes" || verb == "fail_open") {
        bool writes = verb == "fail_writes";
        int count, err;
        if (!parse_fault(w, writes ? EIO : EACCES, count, err))
            return reply_error("usage: " + verb + " N [ERRNO]");
        // Count and errno are set under one lock, so they change together.
        std::lock_guard lock(ee.mu);
        (writes ? ee.fail_writes : ee.fail_opens) = count;
        (writes ? ee.fail_writes_errno : ee.fail_open_errno) = err;
        return reply_ok();
    }
    if (verb == "nak_after") {
        long n;
        if (w.size() != 2 || !parse_long(w[1], n) || n < -1 || n > 1000000)
            return reply_error("usage: nak_after N (-1 for never)");
        std::lock_guard lock(ee.bus->mu);
        ee.bus->eeprom->nak_after = n;
        return reply_ok();
    }
    if (verb == "set_timing") {
        bool flag;
        if (w.size() != 2 || !parse_flag(w[1], flag))
            return reply_error("usage: set_timing 0|1");
        // The chip's write cycle and its bus's wire time. Without timing no
        // write cycle is under way, one begun before included.
        std::lock_guard lock(ee.bus->mu);
        ee.bus->eeprom->write_cycle = ee.bus->timing = flag;
        if (!flag)
            ee.bus->eeprom->busy_until = 0;
        return reply_ok();
    }
    if (verb == "stats") {
        std::lock_guard lock(ee.mu);
        char mode[8];
        // Octal with a leading zero, such as 0644, is not a valid JSON number, so the mode goes
        // out as a quoted string.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(ee.mode));
        return reply_ok("{\"writes\":" + std::to_string(ee.writes) + ",\"reads\":" + std::to_string(ee.reads) +
                        ",\"opens\":" + std::to_string(ee.opens) + ",\"mode\":\"" + mode + "\"}");
    }
    if (verb == "log") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "clear"))
            return reply_error("usage: log [clear]");
        std::lock_guard lock(ee.mu);
        // Copied and cleared under the same lock, so a record added meanwhile is not lost: "log
        // clear" returns exactly the records it removes.
        std::string text = log_json(ee.log);
        if (w.size() == 2)
            ee.log.clear();
        return reply_ok(text);
    }
    return reply_error("unknown eeprom verb: " + verb);
}

} // namespace boardsim
