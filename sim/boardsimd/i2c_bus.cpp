// The simulated I2C buses: transfers to the INA226 models and the AT24C02,
// SMBus emulation, the transaction log, fault injection and bus timing.
#include "i2c_bus.h"

#include "devutil.h"

#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boardsim {

namespace {

constexpr size_t kLogMax = 200000;
// The end of a transfer is waited for by polling the clock over this last
// stretch (a register read is 120 us at 400 kHz; a sleep's wake-up comes
// tens of microseconds late).
constexpr int64_t kSpinNs = 50000;

} // namespace

Ina226 ina226_new()
{
    Ina226 dev{};
    dev.shunt.start_ns = realtime_ns();
    ina226_power_on(dev, dev.shunt.start_ns);
    return dev;
}

namespace {

// Runs the messages against the slaves under the bus lock, the transfer
// having started at CLOCK_MONOTONIC time `started`; fills log with what went
// over the wire and returns the bus time taken, in bits.
int64_t run_messages(I2cBus &bus, std::vector<BusMsg> &msgs, int64_t now, int64_t started, LoggedTransfer &entry)
{
    int64_t bits = 1; // the stop condition
    for (size_t i = 0; i < msgs.size(); i++) {
        BusMsg &m = msgs[i];
        bool read = m.flags & I2C_M_RD;
        // The rk3x controller sends 7-bit addresses only: it drops the high bits.
        unsigned addr = m.addr & 0x7f;
        auto it = bus.devices.find(addr);
        bool eeprom = bus.eeprom && addr == kAt24c02Addr && at24c02_address(*bus.eeprom, started);
        bits += 1 + 9;
        bool acked = true;
        if (it != bus.devices.end()) {
            if (read)
                ina226_bus_read(it->second, m.data.data(), m.data.size(), now);
            else
                ina226_bus_write(it->second, m.data.data(), m.data.size(), now);
        } else if (eeprom) {
            if (read)
                at24c02_read(*bus.eeprom, m.data.data(), m.data.size());
            else
                acked = at24c02_write(*bus.eeprom, m.data.data(), m.data.size());
        } else {
            acked = false;
        }
        if (!acked && !(m.flags & I2C_M_IGNORE_NAK)) {
            entry.err = bus.missing_errno;
            entry.msgs.resize(i + 1); // the transfer ends at the failing message
            break;
        }
        bits += 9 * int64_t(m.data.size());
        if (!acked && read)
            std::memset(m.data.data(), 0xff, m.data.size()); // nobody drives SDA: pulled high
        if (read)
            entry.msgs[i].data = hex_encode(m.data.data(), m.data.size());
    }
    if (bus.eeprom)
        at24c02_stop(*bus.eeprom, bus.timing ? started + wire_ns(bits, bus.khz) : started);
    return bits;
}

} // namespace

int bus_transfer(I2cBus &bus, std::vector<BusMsg> &msgs)
{
    std::lock_guard on_wire(bus.wire);
    int64_t started = monotonic_ns();
    int64_t now = realtime_ns();
    LoggedTransfer entry{now, 0, {}};
    for (const BusMsg &m : msgs)
        entry.msgs.push_back({m.addr, m.flags, m.data.size(),
                              (m.flags & I2C_M_RD) ? "" : hex_encode(m.data.data(), m.data.size())});
    int64_t bits = 0;
    bool timing;
    long khz;
    {
        std::lock_guard lock(bus.mu);
        timing = bus.timing;
        khz = bus.khz;
        if (bus.fail_count > 0) {
            bus.fail_count--;
            entry.err = bus.fail_errno;
            for (LoggedMsg &m : entry.msgs)
                if (m.flags & I2C_M_RD)
                    m.data.clear();
        } else {
            bits = run_messages(bus, msgs, now, started, entry);
        }
        bus.log.push_back(entry);
        if (bus.log.size() > kLogMax)
            bus.log.pop_front();
    }
    // The caller's ioctl returns once the stop condition is on the wire: the
    // bits' time from the transfer's start, whatever this code took.
    if (timing && bits > 0)
        wait_until_monotonic(started + wire_ns(bits, khz), kSpinNs);
    return entry.err ? -entry.err : int(msgs.size());
}

namespace {

// SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, over the
// address byte (with its R/W bit) and the message's bytes.
uint8_t pec_update(uint8_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint8_t msg_pec(uint8_t crc, const BusMsg &m, size_t len)
{
    uint8_t addr = uint8_t((m.addr & 0x7f) << 1 | ((m.flags & I2C_M_RD) ? 1 : 0));
    return pec_update(pec_update(crc, &addr, 1), m.data.data(), len);
}

} // namespace

int smbus_transfer(I2cBus &bus, uint16_t addr, unsigned flags, uint8_t read_write, uint8_t command,
                   uint32_t size, union i2c_smbus_data *data)
{
    bool read = read_write == I2C_SMBUS_READ;
    uint16_t ten = uint16_t(flags & I2C_M_TEN);
    std::vector<BusMsg> msgs{{addr, ten, {command}}};
    BusMsg rd{addr, uint16_t(ten | I2C_M_RD), {}};
    switch (size) {
    case I2C_SMBUS_QUICK:
        msgs[0] = {addr, uint16_t(ten | (read ? I2C_M_RD : 0)), {}};
        break;
    case I2C_SMBUS_BYTE:
        if (read)
            msgs[0] = {addr, uint16_t(ten | I2C_M_RD), {0}};
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read)
            rd.data.resize(1);
        else
            msgs[0].data.push_back(data->byte);
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (size == I2C_SMBUS_PROC_CALL || !read) {
            msgs[0].data.push_back(uint8_t(data->word & 0xff));
            msgs[0].data.push_back(uint8_t(data->word >> 8));
        }
        if (size == I2C_SMBUS_PROC_CALL) {
            read = true;
        }
        if (read)
            rd.data.resize(2);
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (size == I2C_SMBUS_BLOCK_PROC_CALL || !read) {
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            msgs[0].data.insert(msgs[0].data.end(), data->block, data->block + data->block[0] + 1);
        }
        if (size == I2C_SMBUS_BLOCK_PROC_CALL)
            read = true;
        if (read) {
            // The core asks for the count with I2C_M_RECV_LEN and a length of
            // one; rk3x knows no such flag and reads just that one byte.
            rd.flags |= I2C_M_RECV_LEN;
            rd.data.resize(1);
        }
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        if (read)
            rd.data.resize(data->block[0]);
        else
            msgs[0].data.insert(msgs[0].data.end(), data->block + 1, data->block + 1 + data->block[0]);
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (read && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_BYTE)
        msgs.push_back(rd);
    bool pec = (flags & kClientPec) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    uint8_t partial = 0;
    if (pec) {
        if (!(msgs[0].flags & I2C_M_RD)) {
            if (msgs.size() == 1)
                msgs[0].data.push_back(msg_pec(0, msgs[0], msgs[0].data.size()));
            else
                partial = msg_pec(0, msgs[0], msgs[0].data.size());
        }
        if (msgs.back().flags & I2C_M_RD)
            msgs.back().data.push_back(0);
    }
    int res = bus_transfer(bus, msgs);
    if (res < 0)
        return res;
    if (res != int(msgs.size()))
        return -EIO;
    // The last message as read, its PEC byte included.
    const std::vector<uint8_t> wire = msgs.back().data;
    if (pec && (msgs.back().flags & I2C_M_RD)) {
        std::vector<uint8_t> &last = msgs.back().data;
        uint8_t received = last.back();
        last.pop_back();
        if (msg_pec(partial, msgs.back(), last.size()) != received)
            return -EBADMSG;
    }
    if (!read)
        return 0;
    const std::vector<uint8_t> &got = msgs.back().data;
    switch (size) {
    case I2C_SMBUS_BYTE:
        data->byte = got[0];
        break;
    case I2C_SMBUS_BYTE_DATA:
        data->byte = got[0];
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data->word = uint16_t(got[0] | got[1] << 8);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        std::memcpy(data->block + 1, got.data(), got.size());
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL: {
        // The first byte read is the count. The core's buffer (zeroed when
        // allocated) holds only what the adapter read, so a valid count
        // brings back zeros past it.
        // ("Invalid block size returned" in the kernel's log.)
        if (got[0] > I2C_SMBUS_BLOCK_MAX)
            return -EPROTO;
        uint8_t buf[I2C_SMBUS_BLOCK_MAX + 2] = {};
        std::memcpy(buf, wire.data(), wire.size());
        std::memcpy(data->block, buf, size_t(got[0]) + 1);
        break;
    }
    default:
        break;
    }
    return 0;
}

bool bus_address_busy(I2cBus &bus, unsigned long addr)
{
    std::lock_guard lock(bus.mu);
    return bus.busy.count(unsigned(addr)) != 0;
}

static bool parse_addr_list(const std::string &text, std::vector<unsigned> &out)
{
    out.clear();
    if (text.empty() || text == "none")
        return true;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long a;
        if (!parse_long(item, a) || a < 0 || a > 0x7f)
            return false;
        out.push_back(unsigned(a));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

I2cBus *bus_create(const Options &opts)
{
    auto *bus = new I2cBus;
    std::vector<unsigned> addrs{0x40};
    auto it = opts.find("ina226");
    if (it != opts.end() && !parse_addr_list(it->second, addrs)) {
        std::fprintf(stderr, "boardsimd: i2c: ina226= takes 7-bit addresses such as 0x40,0x41 (or none)\n");
        delete bus;
        return nullptr;
    }
    for (unsigned a : addrs)
        bus->devices[a] = ina226_new();
    if (!option_long(opts, "i2c-khz", 1, 5000, bus->khz)) {
        delete bus;
        return nullptr;
    }
    auto timing = opts.find("i2c-timing");
    if (timing != opts.end() && !parse_flag(timing->second, bus->timing)) {
        std::fprintf(stderr, "boardsimd: i2c: i2c-timing takes 0 or 1\n");
        delete bus;
        return nullptr;
    }
    return bus;
}

I2cBus *eeprom_bus_create(const Options &opts)
{
    At24c02 *chip = at24c02_create(opts);
    if (!chip)
        return nullptr;
    auto *bus = new I2cBus;
    bus->eeprom = chip;
    bus->busy.insert(kAt24c02Addr);
    // One setting for the chip's write cycle and the bus's wire time.
    bus->timing = chip->write_cycle;
    if (!option_long(opts, "eeprom-khz", 1, 5000, bus->khz)) {
        bus_destroy(bus);
        return nullptr;
    }
    return bus;
}

void bus_destroy(I2cBus *bus)
{
    if (!bus)
        return;
    at24c02_destroy(bus->eeprom);
    delete bus;
}

} // namespace boardsim
