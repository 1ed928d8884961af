// Control verbs of the I2C bus and its INA226 models, as
// sim/boardsim/i2c.py documents them.
#include "devutil.h"
#include "i2c_bus.h"

#include <cerrno>

namespace boardsim {

namespace {

// Upper bound on the cycles one conversions reply lists. A longer span is cut after this many,
// oldest kept.
constexpr size_t kMaxConversions = 1000000;

// Writes the JSON by hand: a length above 1 means an entry already follows the opening bracket, so
// a comma is due. An err of 0 becomes null, any other value its quoted name. The caller holds
// bus.mu, since the log is walked in place.
std::string log_json(const std::deque<LoggedTransfer> &log)
{
    std::string s = "[";
    for (const LoggedTransfer &e : log) {
        if (s.size() > 1)
            s += ",";
        s += "{\"t\":" + format_time(e.t) + ",\"errno\":" + (e.err ? "\"" + errno_name(e.err) + "\"" : "null") +
             ",\"msgs\":[";
        for (size_t i = 0; i < e.msgs.size(); i++) {
            const LoggedMsg &m = e.msgs[i];
            s += (i ? ",{" : "{") + std::string("\"addr\":") + std::to_string(m.addr) +
                 ",\"flags\":" + std::to_string(m.flags) + ",\"len\":" + std::to_string(m.len) + ",\"data\":\"" +
                 m.data + "\"}";
        }
        s += "]}";
    }
    return s + "]";
}

// Accepts 0 to 0x7f. On failure addr is left unset, so callers must return before using it.
bool parse_addr(const std::string &text, unsigned &addr)
{
    long a;
    if (!parse_long(text, a) || a < 0 || a > 0x7f)
        return false;
    addr = unsigned(a);
    return true;
}

// The range is tested on the long, before narrowing, so 256 is refused instead of wrapping to
// register 0.
bool parse_reg(const std::string &text, uint8_t &reg)
{
    long r;
    if (!parse_long(text, r) || r < 0 || r > 0xff)
        return false;
    reg = uint8_t(r);
    return true;
}

// Verbs that name one slave: "<verb> ADDR ...", under the bus lock.
ControlReply device_verb(I2cBus &bus, const std::vector<std::string> &w)
{
    const std::string &verb = w[0];
    unsigned addr;
    // The word count is tested first, because w[1] exists only from two words on. This runs before
    // the verb is recognised, so an unknown verb without an address gets this error too.
    if (w.size() < 2 || !parse_addr(w[1], addr))
        return reply_error(verb + ": needs a 7-bit address");
    // Held until the reply is built, which keeps the reference into bus.devices usable throughout.
    std::lock_guard lock(bus.mu);
    if (verb == "add_device") {
        if (w.size() > 3 || (w.size() == 3 && w[2] != "ina226"))
            return reply_error("usage: add_device ADDR [ina226]");
        // emplace leaves an existing device as it was and reports false, so a repeated add_device
        // does not reset the chip.
        if (!bus.devices.emplace(addr, ina226_new()).second)
            return reply_error("a device already answers at " + w[1]);
        return reply_ok();
    }
    auto it = bus.devices.find(addr);
    if (it == bus.devices.end())
        return reply_error("no device at " + w[1]);
    Ina226 &dev = it->second;
    // One timestamp serves the whole verb, so the time set_waveform replies with is exactly the
    // start stored in the wave.
    int64_t now = realtime_ns();
    uint8_t reg;
    if (verb == "remove_device") {
        // This ends the life of dev, so nothing may touch it afterwards.
        bus.devices.erase(it);
        return reply_ok();
    }
    if (verb == "set_reg") {
        long v;
        // The range joins the signed and unsigned readings of 16 bits: -1 and 65535 both store
        // 0xffff.
        if (w.size() != 4 || !parse_reg(w[2], reg) || !parse_long(w[3], v) || v < -32768 || v > 0xffff)
            return reply_error("usage: set_reg ADDR REG VALUE (VALUE 0..65535, or negative for signed)");
        ina226_set_raw(dev, reg, uint16_t(v), now);
        return reply_ok();
    }
    if (verb == "get_reg") {
        if (w.size() != 3 || !parse_reg(w[2], reg))
            return reply_error("usage: get_reg ADDR REG");
        return reply_ok(std::to_string(ina226_reg(dev, reg, now)));
    }
    if (verb == "set_waveform") {
        std::string err;
        Waveform wave;
        // Parses into a local wave, so a bad parameter leaves the device's present input running.
        // With no words after the address the range is empty and the parser reports the missing
        // kind.
        if (!waveform_parse(std::vector<std::string>(w.begin() + 2, w.end()), now, wave, err))
            return reply_error(err);
        ina226_set_input(dev, std::move(wave), now);
        // The reply is the wave's time zero, from which a caller can work out the value expected
        // at a later moment.
        return reply_ok(format_time(now));
    }
    if (verb == "waveform_at") {
        int64_t t;
        if (w.size() != 3 || !parse_time_ns(w[2], t))
            return reply_error("usage: waveform_at ADDR TIME (CLOCK_REALTIME seconds)");
        // Evaluates the present waveform directly, without going through the chip's registers. The
        // cast prints the 16-bit pattern, so -1 comes out as 65535.
        return reply_ok(std::to_string(uint16_t(waveform_eval(dev.shunt, t))));
    }
    if (verb == "reset") {
        ina226_reset(dev, now);
        return reply_ok();
    }
    if (verb == "conversions") {
        int64_t t0, t1;
        if (w.size() != 4 || !parse_time_ns(w[2], t0) || !parse_time_ns(w[3], t1))
            return reply_error("usage: conversions ADDR T0 T1 (CLOCK_REALTIME seconds)");
        std::string out = "[";
        // Each entry is [end time, shunt, bus, current, power], in cycle order.
        for (const Conversion &c : ina226_conversions(dev, t0, t1, kMaxConversions))
            out += (out.size() > 1 ? ",[" : "[") + format_time(c.end_ns) + "," + std::to_string(c.shunt) + "," +
                   std::to_string(c.bus) + "," + std::to_string(c.curr) + "," + std::to_string(c.power) + "]";
        return reply_ok(out + "]");
    }
    return reply_error("unknown i2c verb: " + verb);
}

} // namespace

// Handles the verbs that concern the whole bus and passes the rest to device_verb. Arguments are
// checked before the lock is taken, so a refused command changes nothing; device_verb takes the
// lock itself and is therefore called without it.
ControlReply bus_control(I2cBus &bus, const std::vector<std::string> &w)
{
    if (w.empty())
        return reply_error("missing verb");
    const std::string &verb = w[0];
    if (verb == "fail_transfers") {
        long n;
        // With N alone the error is ENXIO. An err of 0 stands for an unknown name and is refused
        // below together with a bad count.
        int err = w.size() == 3 ? errno_from_name(w[2]) : ENXIO;
        if (w.size() < 2 || w.size() > 3 || !parse_long(w[1], n) || n < 0 || n > 1000000 || !err)
            return reply_error("usage: fail_transfers N [ERRNO]");
        std::lock_guard lock(bus.mu);
        // Count and errno change under one lock, so they always belong to the same command. N of 0
        // clears the count.
        bus.fail_count = int(n);
        bus.fail_errno = err;
        return reply_ok();
    }
    if (verb == "set_busy") {
        unsigned addr;
        bool flag;
        if (w.size() != 3 || !parse_addr(w[1], addr) || !parse_flag(w[2], flag))
            return reply_error("usage: set_busy ADDR 0|1");
        std::lock_guard lock(bus.mu);
        // The busy set is separate from the devices: an address can be marked without a model
        // there, and repeating either setting has no further effect.
        if (flag)
            bus.busy.insert(addr);
        else
            bus.busy.erase(addr);
        return reply_ok();
    }
    if (verb == "set_missing_errno") {
        // Zero covers both a wrong word count and an unknown name, so a single test refuses both.
        int err = w.size() == 2 ? errno_from_name(w[1]) : 0;
        if (!err)
            return reply_error("usage: set_missing_errno ENXIO|EREMOTEIO");
        std::lock_guard lock(bus.mu);
        bus.missing_errno = err;
        return reply_ok();
    }
    if (verb == "set_timing") {
        bool flag;
        if (w.size() != 2 || !parse_flag(w[1], flag))
            return reply_error("usage: set_timing 0|1");
        std::lock_guard lock(bus.mu);
        bus.timing = flag;
        return reply_ok();
    }
    if (verb == "set_khz") {
        long khz;
        if (w.size() != 2 || !parse_long(w[1], khz) || khz < 1 || khz > 5000)
            return reply_error("usage: set_khz KHZ (1 to 5000)");
        std::lock_guard lock(bus.mu);
        bus.khz = khz;
        return reply_ok();
    }
    if (verb == "log") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "clear"))
            return reply_error("usage: log [clear]");
        std::lock_guard lock(bus.mu);
        // The text is made before the clear and under the same lock, so no entry can slip in
        // between and be dropped unseen.
        std::string text = log_json(bus.log);
        if (w.size() == 2)
            bus.log.clear();
        return reply_ok(text);
    }
    if (verb == "devices") {
        std::lock_guard lock(bus.mu);
        std::string s = "[";
        for (const auto &d : bus.devices)
            s += (s.size() > 1 ? "," : "") + std::to_string(d.first);
        return reply_ok(s + "]");
    }
    return device_verb(bus, w);
}

} // namespace boardsim
