// boardsimd: the simulated board's daemon. Mounts every device family as its
// own FUSE session under <mount>/<name>/, runs each session's loop in a thread
// of its own, serves the control socket, and takes all of it down again on
// SIGTERM, SIGINT, SIGHUP or "sim quit".
//
//     boardsimd --mount DIR --control SOCKET [--key=value ...]
#include "control.h"
#include "device.h"
#include "devutil.h"
#include "i2c_bus.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {
namespace {

const Device *const all_devices[] = {&gpio_device, &eeprom_device, &i2c_device};

struct CommandLine {
    std::string mount_dir;
    std::string control_path;
    Options options;
};

struct Mounted {
    const Device *device = nullptr;
    void *state = nullptr;
    fuse_session *se = nullptr;
    std::string path;
    std::thread loop;
    std::atomic<bool> loop_done{false};
    std::vector<int> cpus;  // "--<name>-cpus=LIST": where the session loop runs
};

std::atomic<bool> shutting_down{false};

void usage()
{
    fprintf(stderr, "usage: boardsimd --mount DIR --control SOCKET [--key=value ...]\n");
}

// "--name VALUE" or "--name=VALUE" for the two options the daemon itself
// takes; every other argument must be "--key=value" and goes to the devices.
bool parse_command_line(int argc, char **argv, CommandLine *cl)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            fprintf(stderr, "boardsimd: unexpected argument: %s\n", argv[i]);
            return false;
        }
        size_t eq = arg.find('=');
        std::string key = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::string *own = key == "mount" ? &cl->mount_dir : key == "control" ? &cl->control_path : nullptr;
        if (own) {
            if (eq != std::string::npos) {
                *own = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                *own = argv[++i];
            } else {
                fprintf(stderr, "boardsimd: --%s needs a value\n", key.c_str());
                return false;
            }
        } else if (eq == std::string::npos || key.empty()) {
            fprintf(stderr, "boardsimd: device options are --key=value: %s\n", argv[i]);
            return false;
        } else {
            cl->options[key] = arg.substr(eq + 1);
        }
    }
    if (cl->mount_dir.empty() || cl->control_path.empty()) {
        fprintf(stderr, "boardsimd: --mount and --control are required\n");
        return false;
    }
    return true;
}

bool make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    fprintf(stderr, "boardsimd: mkdir %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// A daemon that was killed leaves its mounts answering ENOTCONN; mounting
// over such a directory fails, so detach the dead mount first.
void clear_dead_mount(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) < 0 && errno == ENOTCONN)
        umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

// A child that outlives a daemon killed without a chance to clean up: when
// the pipe's write end closes without a word (the daemon died) it detaches
// every mount, so no dead mount stays behind. A daemon that unmounted its
// devices itself writes one byte first, and the guard leaves the directories
// alone (a new daemon may already be mounting there).
int start_mount_guard(const std::vector<std::string> &paths)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        perror("boardsimd: pipe");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("boardsimd: fork");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[1]);
        // Only the pipe ends this process: a terminal's ^C or a group kill
        // must not take it down before the daemon.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        // Whoever reads the daemon's stdout must not wait for this process.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            close(null);
        }
        char c;
        ssize_t n;
        while ((n = read(fds[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            for (const std::string &p : paths)
                umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
        _exit(0);
    }
    close(fds[0]);
    return fds[1];
}

bool mount_device(Mounted *m, const std::string &dir, const Options &opts, SharedParts &parts)
{
    m->path = dir + "/" + m->device->name;
    auto pin = opts.find(std::string(m->device->name) + "-cpus");
    std::string why;
    if (pin != opts.end() && !parse_cpu_list(pin->second, &m->cpus, &why)) {
        fprintf(stderr, "boardsimd: --%s=%s: %s\n", pin->first.c_str(), pin->second.c_str(), why.c_str());
        return false;
    }
    if (!make_dir(m->path))
        return false;
    clear_dead_mount(m->path);
    m->state = m->device->create(opts, parts);
    if (!m->state) {
        fprintf(stderr, "boardsimd: %s device could not be created\n", m->device->name);
        return false;
    }
    // No default_permissions: each device checks access at open as sysfs
    // does, also for root.
    std::string mount_opts = std::string("allow_other,fsname=boardsim-") + m->device->name + ",subtype=boardsim";
    const char *argv[] = {"boardsimd", "-o", mount_opts.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    m->se = fuse_session_new(&args, m->device->ops, sizeof *m->device->ops, m->state);
    fuse_opt_free_args(&args);
    if (!m->se) {
        fprintf(stderr, "boardsimd: %s: fuse_session_new failed\n", m->device->name);
        return false;
    }
    if (fuse_session_mount(m->se, m->path.c_str()) != 0) {
        fprintf(stderr, "boardsimd: cannot mount %s\n", m->path.c_str());
        fuse_session_destroy(m->se);
        m->se = nullptr;
        return false;
    }
    m->device->attach(m->state, m->se);
    return true;
}

void run_loop(Mounted *m)
{
    fuse_session_loop(m->se);
    m->loop_done = true;
    if (!shutting_down) {
        // Someone unmounted the device under us: a board missing a device is
        // no board, so take everything down.
        fprintf(stderr, "boardsimd: %s session ended, shutting down\n", m->device->name);
        kill(getpid(), SIGTERM);
    }
}

// Interrupts a session loop blocked in read() on /dev/fuse; the loop sees the
// exit flag after EINTR. Repeated because a signal that arrives just before
// the read is lost.
void end_loop(Mounted *m)
{
    if (!m->loop.joinable())
        return;
    fuse_session_exit(m->se);
    while (!m->loop_done) {
        pthread_kill(m->loop.native_handle(), SIGUSR2);
        usleep(10000);
    }
    m->loop.join();
}

// In the order the device interface promises: loop ended, mount gone, then
// the device state, and the session last because device threads may still
// hold it for notifications until destroy returns.
void release_device(Mounted *m)
{
    end_loop(m);
    if (m->se)
        fuse_session_unmount(m->se);
    if (m->state)
        m->device->destroy(m->state);
    if (m->se)
        fuse_session_destroy(m->se);
    m->se = nullptr;
    m->state = nullptr;
}

void on_wake_signal(int) {}

void set_up_signals(sigset_t *stop_set)
{
    sigemptyset(stop_set);
    sigaddset(stop_set, SIGTERM);
    sigaddset(stop_set, SIGINT);
    sigaddset(stop_set, SIGHUP);
    // Blocked before any thread starts, so only the main thread's sigwait
    // takes them.
    pthread_sigmask(SIG_BLOCK, stop_set, nullptr);

    struct sigaction sa{};
    sa.sa_handler = on_wake_signal; // no SA_RESTART: read() must return EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int run(const CommandLine &cl)
{
    // Wire times and write cycles are slept out; the default 50 us of timer
    // slack would stretch every one of them. Threads inherit the setting.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sigset_t stop_set;
    set_up_signals(&stop_set);

    if (!make_dir(cl.mount_dir))
        return 1;
    std::vector<std::string> paths;
    for (const Device *d : all_devices)
        paths.push_back(cl.mount_dir + "/" + d->name);
    int guard_fd = start_mount_guard(paths);
    if (guard_fd < 0)
        return 1;

    SharedParts parts;
    parts.eeprom_bus = eeprom_bus_create(cl.options);
    std::vector<std::unique_ptr<Mounted>> mounted;
    std::vector<ControlTarget> targets;
    bool ok = parts.eeprom_bus != nullptr;
    for (const Device *d : all_devices) {
        if (!ok)
            break;
        auto m = std::make_unique<Mounted>();
        m->device = d;
        ok = mount_device(m.get(), cl.mount_dir, cl.options, parts);
        if (m->state)
            targets.push_back({d, m->state});
        mounted.push_back(std::move(m));
    }

    ControlServer *control = nullptr;
    if (ok) {
        control = control_start(cl.control_path, targets, [] { kill(getpid(), SIGTERM); });
        ok = control != nullptr;
    }
    if (ok) {
        for (auto &m : mounted) {
            m->loop = std::thread(run_loop, m.get());
            pin_thread(m->loop, m->cpus);
        }
        printf("ready\n");
        fflush(stdout);
        int sig;
        while (sigwait(&stop_set, &sig) != 0) {
        }
    }

    shutting_down = true;
    for (auto &m : mounted)
        if (m->state && m->device->quiesce)
            m->device->quiesce(m->state);
    control_stop(control);
    for (auto &m : mounted)
        release_device(m.get());
    bus_destroy(parts.eeprom_bus);
    while (write(guard_fd, "u", 1) < 0 && errno == EINTR) {
    }
    close(guard_fd);
    return ok ? 0 : 1;
}

} // namespace
} // namespace boardsim

int main(int argc, char **argv)
{
    boardsim::CommandLine cl;
    if (!boardsim::parse_command_line(argc, argv, &cl)) {
        boardsim::usage();
        return 2;
    }
    return boardsim::run(cl);
}
