// Control socket: one thread accepts, one thread per connection reads request
// lines and answers each in order. A pipe that is written once at shutdown
// wakes every thread out of poll, so shutdown never depends on a client.
#include "control.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Longer than any request a device takes (a full EEPROM image in hex is 512
// characters); a client that sends more without a line feed is cut off.
constexpr size_t max_request = 1 << 20;

// The entry stays in conns until its thread is joined, because serve_connection works on it
// through a plain pointer. That thread also closes fd, and it sets done as its last access to the
// entry.
struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

} // namespace

// path, targets and on_quit are filled in before any thread starts and only read afterwards, so
// they need no lock. The connection threads share targets, which means two requests to one device
// can run at the same time.
struct ControlServer {
    std::string path;
    int listen_fd = -1;
    int wake_rd = -1, wake_wr = -1;
    std::vector<ControlTarget> targets;
    std::function<void()> on_quit;
    std::atomic<bool> quit_requested{false};
    std::mutex mu; // guards conns
    std::list<std::unique_ptr<Connection>> conns;
    std::thread acceptor;
};

std::vector<std::string> split_request(const std::string &line)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t sp = line.find(' ', start);
        if (sp == std::string::npos) {
            // The rest of the line is pushed even when it is empty, so the result has at least one
            // word and dispatch may read words[0] unchecked. An empty line gives {""}, and "gpio "
            // gives {"gpio", ""}.
            words.push_back(line.substr(start));
            return words;
        }
        words.push_back(line.substr(start, sp - start));
        start = sp + 1;
    }
}

namespace {

// A reply is one line: a device's text must not break the framing.
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

std::string format_reply(const ControlReply &r)
{
    if (r.ok)
        return r.text.empty() ? "ok\n" : "ok " + one_line(r.text) + "\n";
    return "error " + one_line(r.text.empty() ? "failed" : r.text) + "\n";
}

ControlReply sim_verb(ControlServer *srv, const std::vector<std::string> &words, bool *quit)
{
    if (words.size() == 2 && words[1] == "ping")
        return {true, ""};
    if (words.size() == 2 && words[1] == "pid")
        return {true, std::to_string(getpid())};
    // exchange returns the previous value, so of several quit requests, even simultaneous ones,
    // just the first sets *quit. The later ones are still answered with ok.
    if (words.size() == 2 && words[1] == "quit") {
        *quit = !srv->quit_requested.exchange(true);
        return {true, ""};
    }
    return {false, "usage: sim ping|pid|quit"};
}

ControlReply dispatch(ControlServer *srv, const std::string &line, bool *quit)
{
    std::vector<std::string> words = split_request(line);
    // Tested before the devices, so the word "sim" always belongs to the server.
    if (words[0] == "sim")
        return sim_verb(srv, words, quit);
    for (const ControlTarget &t : srv->targets) {
        if (words[0] == t.device->name) {
            std::vector<std::string> rest(words.begin() + 1, words.end());
            // A device's parsing slip must cost one request, not the daemon.
            try {
                return t.device->control(t.state, rest);
            } catch (const std::exception &e) {
                return {false, std::string("internal error: ") + e.what()};
            }
        }
    }
    if (words[0].empty())
        return {false, "empty request"};
    return {false, "unknown device " + words[0]};
}

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, a client that hung up before its answer would raise SIGPIPE, which
        // by default ends the whole process. With it, send fails and the connection is dropped.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A stream socket may take only part of the data, so the loop goes on from the first
        // unsent byte.
        off += size_t(n);
    }
    return true;
}

// Waits until fd is readable; false once shutdown has begun.
bool wait_readable(ControlServer *srv, int fd)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {srv->wake_rd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("boardsimd: poll");
            return false;
        }
        // The pipe is looked at before fd, so a client that keeps sending cannot hold off
        // shutdown.
        if (p[1].revents)
            return false;
        // Any event counts, a hang-up or an error included. The read or accept that follows then
        // meets the condition and deals with it.
        if (p[0].revents)
            return true;
    }
}

void serve_connection(ControlServer *srv, Connection *conn)
{
    // Bytes received but not yet answered. One read may bring several requests or part of one:
    // after "sim ping\nsim p" the first is answered and "sim p" waits here for the rest.
    std::string pending;
    char buf[4096];
    while (wait_readable(srv, conn->fd)) {
        ssize_t n = read(conn->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        size_t nl;
        bool alive = true;
        while (alive && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            bool quit = false;
            // The answer goes out before on_quit runs, so the client has it before shutdown can
            // close the socket. on_quit must not call control_stop itself, since that would make
            // this thread join itself.
            alive = send_all(conn->fd, format_reply(dispatch(srv, line, &quit)));
            if (quit)
                srv->on_quit();
        }
        // Checked after the complete lines have been taken out, so the limit applies to one
        // unfinished request and not to a burst of short ones.
        if (alive && pending.size() > max_request) {
            send_all(conn->fd, "error request too long\n");
            alive = false;
        }
        if (!alive)
            break;
    }
    close(conn->fd);
    // Must stay the last use of conn: once done is set, the accept thread may join this thread and
    // free the entry.
    conn->done = true;
}

// Joins the threads of connections that have ended; all of them with all=true.
void reap_connections(ControlServer *srv, bool all)
{
    // Entries are moved here under the lock and joined after it is released, so a slow thread does
    // not keep mu held. They are freed on return, after the join, as destroying a std::thread that
    // is still joinable ends the process.
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(srv->mu);
        for (auto it = srv->conns.begin(); it != srv->conns.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = srv->conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : finished)
        c->thread.join();
}

void accept_loop(ControlServer *srv)
{
    while (wait_readable(srv, srv->listen_fd)) {
        int fd = accept4(srv->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                perror("boardsimd: accept");
            continue;
        }
        // Ended connections are collected when the next client arrives or at control_stop. Until
        // then their finished threads stay unjoined.
        reap_connections(srv, false);
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection *raw = conn.get();
        // Held until raw->thread is assigned, so that nobody going through conns under the lock
        // meets an entry without a thread to join. raw remains valid after the move because the
        // list holds a pointer to the same object.
        std::lock_guard<std::mutex> lock(srv->mu);
        srv->conns.push_back(std::move(conn));
        raw->thread = std::thread(serve_connection, srv, raw);
    }
}

void close_fds(ControlServer *srv)
{
    for (int *fd : {&srv->listen_fd, &srv->wake_rd, &srv->wake_wr}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

} // namespace

ControlServer *control_start(const std::string &path, std::vector<ControlTarget> targets,
                             std::function<void()> on_quit)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well. sun_path has 108 bytes on Linux, so a path of 107
    // characters passes and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "boardsimd: control socket path too long: %s\n", path.c_str());
        return nullptr;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    auto srv = std::make_unique<ControlServer>();
    srv->path = path;
    srv->targets = std::move(targets);
    srv->on_quit = std::move(on_quit);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        perror("boardsimd: pipe");
        return nullptr;
    }
    srv->wake_rd = pipefd[0];
    srv->wake_wr = pipefd[1];

    srv->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (srv->listen_fd < 0) {
        perror("boardsimd: socket");
        close_fds(srv.get());
        return nullptr;
    }
    unlink(path.c_str()); // a socket left behind by a daemon that was killed
    if (bind(srv->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(srv->listen_fd, 64) < 0) {
        fprintf(stderr, "boardsimd: control socket %s: %s\n", path.c_str(), strerror(errno));
        close_fds(srv.get());
        return nullptr;
    }
    // Started last, when every field the thread reads is set. The caller owns the server from here
    // on and gives it back through control_stop.
    srv->acceptor = std::thread(accept_loop, srv.get());
    return srv.release();
}

void control_stop(ControlServer *srv)
{
    if (!srv)
        return;
    // Never read: once written, the pipe stays readable for every poller.
    while (write(srv->wake_wr, "x", 1) < 0 && errno == EINTR) {
    }
    // The acceptor goes first, so that no connection can be added while the rest are joined. The
    // descriptors are closed only after that, because every thread polls wake_rd until it ends.
    srv->acceptor.join();
    reap_connections(srv, true);
    unlink(srv->path.c_str());
    close_fds(srv);
    delete srv;
}

} // namespace boardsim
