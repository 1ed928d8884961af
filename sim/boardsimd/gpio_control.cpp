// Control verbs of the GPIO device and the edge-train threads.
//
//   set LINE 0|1                  drive an input line (an edge if it changes)
//   train LINE COUNT PERIOD_US [handshake=N] [stall_ms=MS]
//                                 start COUNT toggles of an input line -> ok ID;
//                                 with handshake=N, a toggle that woke the pollers
//                                 is followed by the next only once N open value
//                                 files have read the line (within MS, default 10000)
//   train_status LINE             {"id","line","count","period_us","handshake","done",
//                                  "error","edges","unread","times"}
//   train_wait LINE [TIMEOUT_MS]  replies once the latest train has ended:
//                                 the status without "times"
//   state LINE                    {"exported","direction","edge","active_low","value",
//                                  "level","can_irq","claimed"}
//   history LINE [clear]          [[t, level], ...] of levels driven as an output
//   oplog [clear]                 [{"t","file","line","op","text","errno"}, ...]
//   irq LINE 0|1                  can the line interrupt (edge file at next export)
//   claim LINE 0|1                held by a kernel driver: export is EBUSY
//   fail_reads LINE N [ERRNO]     the next N value reads fail (default EIO)
//
// Times are CLOCK_REALTIME seconds. Text in JSON is escaped byte by byte, so
// bytes above 0x7f arrive as the code points U+0080..U+00FF.
#include "gpio_device.h"

#include "devutil.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace boardsim::gpio {

namespace {

constexpr long kMaxTrainCount = 10000000;
constexpr long kSleepSliceNs = 50 * 1000 * 1000;  // how soon a stop request is seen

bool parse_range(const std::string &text, long lo, long hi, long *out)
{
    long v;
    if (!parse_long(text, v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_line(const std::string &text, int *line)
{
    long v;
    if (!parse_range(text, 0, kLines - 1, &v))
        return false;
    *line = static_cast<int>(v);
    return true;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char *json_bool(bool b) { return b ? "true" : "false"; }

std::string state_json(const Line &l)
{
    return std::string("{\"exported\": ") + json_bool(l.exported) + ", \"direction\": \"" +
           (l.out ? "out" : "in") + "\", \"edge\": \"" + edge_name(l.edge) +
           "\", \"active_low\": " + (l.active_low ? "1" : "0") +
           ", \"value\": " + std::to_string(logical_value(l)) + ", \"level\": " + std::to_string(l.level) +
           ", \"can_irq\": " + json_bool(l.can_irq) + ", \"claimed\": " + json_bool(l.claimed) + "}";
}

std::string train_json(const Train &t, bool with_times)
{
    std::string out = "{\"id\": " + std::to_string(t.id) + ", \"line\": " + std::to_string(t.line) +
                      ", \"count\": " + std::to_string(t.count) + ", \"period_us\": " + std::to_string(t.period_us) +
                      ", \"handshake\": " + std::to_string(t.handshake) + ", \"done\": " + json_bool(t.done) +
                      ", \"error\": " + json_string(t.error) + ", \"edges\": " + std::to_string(t.edges) +
                      ", \"unread\": " + std::to_string(t.unread);
    if (!with_times)
        return out + "}";
    out += ", \"times\": [";
    for (size_t i = 0; i < t.times.size(); i++)
        out += (i ? ", " : "") + format_time(t.times[i]);
    return out + "]}";
}

std::string oplog_json(const std::deque<OpLogEntry> &log)
{
    std::string out = "[";
    bool first = true;
    for (const OpLogEntry &e : log) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"t\": " + format_time(e.t) + ", \"file\": " + json_string(e.file) +
               ", \"line\": " + (e.line < 0 ? std::string("null") : std::to_string(e.line)) +
               ", \"op\": " + json_string(e.op) + ", \"text\": " + json_string(e.text) +
               ", \"errno\": " + (e.err ? json_string(errno_name(e.err)) : std::string("null")) + "}";
    }
    return out + "]";
}

void add_ns(timespec *ts, long ns)
{
    ts->tv_nsec += ns;
    while (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec++;
    }
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until the absolute CLOCK_MONOTONIC deadline, waking every slice to
// look for a stop request. False when the device is stopping.
bool sleep_until(GpioState &s, const timespec &deadline)
{
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            if (s.stopping)
                return false;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, deadline))
            return true;
        timespec wake = now;
        add_ns(&wake, kSleepSliceNs);
        if (before(deadline, wake))
            wake = deadline;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);  // EINTR: the loop goes on
    }
}

// Waits (mu held through lock) until the closed-loop train's line has been
// read by enough open value files since its latest edge. False with the
// reason in *error when the device stops or no read comes in time.
bool wait_for_readers(GpioState &s, std::unique_lock<std::mutex> &lock, const Train &t, std::string *error)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.stall_ms);
    while (!s.stopping && readers_since_edge(s, t.line) < t.handshake) {
        if (s.cv.wait_until(lock, limit) == std::cv_status::timeout &&
            readers_since_edge(s, t.line) < t.handshake) {
            *error = "edge " + std::to_string(t.times.size()) + " of line " + std::to_string(t.line) +
                     " not read by " + std::to_string(t.handshake) + " value file(s) within " +
                     std::to_string(t.stall_ms) + " ms";
            return false;
        }
    }
    if (s.stopping) {
        *error = "stopped";
        return false;
    }
    return true;
}

// The toggles fall on start + k * period (k = 1..count), absolute deadlines,
// so a late wake-up does not shift the edges after it. A closed-loop train
// also waits for its readers after every edge; its next toggle then comes
// at the later of the read and one period after the toggle before.
void run_train(GpioState &s, std::shared_ptr<Train> t)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    std::string error;
    for (long k = 0; k < t->count; k++) {
        add_ns(&deadline, t->period_us * 1000);
        if (!sleep_until(s, deadline)) {
            error = "stopped";
            break;
        }
        std::unique_lock lock(s.mu);
        Line &l = s.model.lines[t->line];
        if (l.out) {
            error = "line " + std::to_string(t->line) + " became an output";
            break;
        }
        bool read_before = readers_since_edge(s, t->line) > 0;
        bool edge = drive_level(l, l.level ? 0 : 1);
        t->times.push_back(realtime_ns());
        if (!edge)
            continue;
        t->edges++;
        t->unread += read_before ? 0 : 1;
        wake_pollers(s, t->line);
        if (t->handshake > 0 && k + 1 < t->count) {
            if (!wait_for_readers(s, lock, *t, &error))
                break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (before(deadline, now))
                deadline = now;
        }
    }
    std::lock_guard lock(s.mu);
    t->error = error;
    t->done = true;
    s.cv.notify_all();
}

// Joins the threads of trains that have ended (mu not held).
void reap_trains(GpioState &s)
{
    std::list<std::pair<std::shared_ptr<Train>, std::thread>> ended;
    {
        std::lock_guard lock(s.mu);
        for (auto it = s.train_threads.begin(); it != s.train_threads.end();) {
            auto next = std::next(it);
            if (it->first->done)
                ended.splice(ended.end(), s.train_threads, it);
            it = next;
        }
    }
    for (auto &entry : ended)
        entry.second.join();
}

// "key=value" with value in [lo, hi]; false when the word is not key=...
// or the value is out of range (*bad set then).
bool keyword(const std::string &word, const char *key, long lo, long hi, long *out, bool *bad)
{
    std::string prefix = std::string(key) + "=";
    if (word.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (!parse_range(word.substr(prefix.size()), lo, hi, out))
        *bad = true;
    return true;
}

ControlReply start_train(GpioState &s, const std::vector<std::string> &w)
{
    int line = 0;
    long count = 0, period = 0;
    long handshake = 0, stall_ms = 10000;
    bool bad = w.size() < 4 || w.size() > 6 || !parse_line(w[1], &line) ||
               !parse_range(w[2], 1, kMaxTrainCount, &count) || !parse_range(w[3], 1, 3600L * 1000000L, &period);
    for (size_t i = 4; i < w.size() && !bad; i++)
        if (!keyword(w[i], "handshake", 0, 1000, &handshake, &bad) &&
            !keyword(w[i], "stall_ms", 1, 3600L * 1000L, &stall_ms, &bad))
            bad = true;
    if (bad)
        return reply_error("usage: train LINE COUNT PERIOD_US [handshake=N] [stall_ms=MS] (LINE 0-159, "
                           "COUNT 1-10000000, PERIOD_US >= 1, N 0-1000 readers)");
    reap_trains(s);
    std::lock_guard lock(s.mu);
    if (s.stopping)
        return reply_error("device is stopping");
    if (s.model.lines[line].out)
        return reply_error("line " + std::to_string(line) + " is an output");
    if (s.trains[line] && !s.trains[line]->done)
        return reply_error("line " + std::to_string(line) + " already has a train running");
    auto t = std::make_shared<Train>();
    t->id = s.next_train_id++;
    t->line = line;
    t->count = count;
    t->period_us = period;
    t->handshake = static_cast<int>(handshake);
    t->stall_ms = stall_ms;
    t->times.reserve(static_cast<size_t>(std::min(count, 1000000L)));
    s.trains[line] = t;
    s.train_threads.emplace_back(t, std::thread(run_train, std::ref(s), t));
    pin_thread(s.train_threads.back().second, s.train_cpus);
    return reply_ok(std::to_string(t->id));
}

ControlReply line_verb(GpioState &s, const std::vector<std::string> &w)
{
    const std::string &verb = w[0];
    int line;
    if (w.size() < 2 || !parse_line(w[1], &line))
        return reply_error(verb + ": LINE must be a number from 0 to " + std::to_string(kLines - 1));
    std::lock_guard lock(s.mu);
    Line &l = s.model.lines[line];
    if (verb == "set") {
        bool high;
        if (w.size() != 3 || !parse_flag(w[2], high))
            return reply_error("usage: set LINE 0|1");
        if (l.out)
            return reply_error("line " + w[1] + " is an output");
        if (drive_level(l, high ? 1 : 0))
            wake_pollers(s, line);
        return reply_ok();
    }
    if (verb == "state" && w.size() == 2)
        return reply_ok(state_json(l));
    if (verb == "train_status" && w.size() == 2) {
        if (!s.trains[line])
            return reply_error("line " + w[1] + " has had no train");
        return reply_ok(train_json(*s.trains[line], true));
    }
    if (verb == "history" && (w.size() == 2 || (w.size() == 3 && w[2] == "clear"))) {
        std::string out = "[";
        for (size_t i = 0; i < l.history.size(); i++)
            out += (i ? ", [" : "[") + format_time(l.history[i].first) + ", " + std::to_string(l.history[i].second) + "]";
        if (w.size() == 3)
            l.history.clear();
        return reply_ok(out + "]");
    }
    if (verb == "irq" || verb == "claim") {
        bool flag;
        if (w.size() != 3 || !parse_flag(w[2], flag))
            return reply_error("usage: " + verb + " LINE 0|1");
        if (verb == "irq") {
            l.can_irq = flag;
        } else {
            if (flag && l.exported)
                return reply_error("line " + w[1] + " is exported");
            l.claimed = flag;
        }
        return reply_ok();
    }
    if (verb == "fail_reads" && (w.size() == 3 || w.size() == 4)) {
        long n;
        if (!parse_range(w[2], 0, 1000000000L, &n))
            return reply_error("fail_reads: N must be a count");
        int err = w.size() == 4 ? errno_from_name(w[3]) : EIO;
        if (!err)
            return reply_error("fail_reads: unknown errno name " + w[3]);
        l.fail_reads = static_cast<int>(n);
        l.fail_errno = err;
        return reply_ok();
    }
    return reply_error("bad arguments for " + verb);
}

// Blocks this control connection until the latest train of the line has
// ended (or the device stops, or the time-out passes).
ControlReply wait_train(GpioState &s, const std::vector<std::string> &w)
{
    int line;
    long timeout_ms = 3600L * 1000L;
    if (w.size() < 2 || w.size() > 3 || !parse_line(w[1], &line) ||
        (w.size() == 3 && !parse_range(w[2], 0, 24L * 3600L * 1000L, &timeout_ms)))
        return reply_error("usage: train_wait LINE [TIMEOUT_MS]");
    std::unique_lock lock(s.mu);
    std::shared_ptr<Train> t = s.trains[line];
    if (!t)
        return reply_error("line " + w[1] + " has had no train");
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!t->done && !s.stopping)
        if (s.cv.wait_until(lock, limit) == std::cv_status::timeout && !t->done)
            return reply_error("train " + std::to_string(t->id) + " on line " + w[1] + " still running after " +
                               std::to_string(timeout_ms) + " ms (" + std::to_string(t->times.size()) + " of " +
                               std::to_string(t->count) + " toggles)");
    if (!t->done)
        return reply_error("device is stopping");
    return reply_ok(train_json(*t, false));
}

} // namespace

int readers_since_edge(const GpioState &s, int line)
{
    int n = 0;
    uint64_t event = s.model.lines[line].event;
    uint64_t instance = s.model.lines[line].instance;
    for (const OpenFile *f : s.files)
        n += f->index == line && f->is_value && f->instance == instance && f->event == event ? 1 : 0;
    return n;
}

ControlReply control(GpioState &s, const std::vector<std::string> &w)
{
    if (w.empty())
        return reply_error("missing verb");
    const std::string &verb = w[0];
    if (verb == "train")
        return start_train(s, w);
    if (verb == "train_wait")
        return wait_train(s, w);
    if (verb == "oplog") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "clear"))
            return reply_error("usage: oplog [clear]");
        std::lock_guard lock(s.mu);
        std::string out = oplog_json(s.model.oplog);
        if (w.size() == 2)
            s.model.oplog.clear();
        return reply_ok(out);
    }
    for (const char *v : {"set", "state", "train_status", "history", "irq", "claim", "fail_reads"})
        if (verb == v)
            return line_verb(s, w);
    return reply_error("unknown verb " + verb);
}

void quiesce(GpioState &s)
{
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
}

void stop_trains(GpioState &s)
{
    std::list<std::pair<std::shared_ptr<Train>, std::thread>> all;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        s.cv.notify_all();
        all.swap(s.train_threads);
    }
    for (auto &entry : all)
        entry.second.join();
}

} // namespace boardsim::gpio
