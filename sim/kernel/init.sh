#!/bin/sh
# The board's first process (busybox sh in the initramfs). It mounts the
# kernel's filesystems, builds the board's GPIO chips and I2C buses, brings up
# eth0, and hands over to the agent in a chroot of the host's tree, shared
# read-only over 9p, with the board's own /root, /tmp and state directory.
# Settings come from the kernel command line as boardsim.KEY=VALUE.
export PATH=/bin
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t configfs configfs /sys/kernel/config

fail() {
    echo "boardsim-init: $*" >&2
    exec reboot -f
}

# The kernel starts on CPU 0 alone (maxcpus=1) and the others come online
# here, once its devices are probed. Probing rewrites PCI command registers
# and BARs, and Debian 12's qemu (7.2, multi-threaded TCG) can then hand
# another vCPU's MMIO write to a memory map that is being replaced and crash
# (SIGSEGV in memory_region_dispatch_write, on a NULL region). With one vCPU
# running until then, no other vCPU can race the change.
for cpu in /sys/devices/system/cpu/cpu[1-9]*; do
    [ -e "$cpu/online" ] && [ "$(cat "$cpu/online")" = 0 ] && { echo 1 > "$cpu/online" || fail "${cpu##*/} not online"; }
done

for word in $(cat /proc/cmdline); do
    case $word in
    boardsim.*=*) key=${word#boardsim.}; eval "bs_${key%%=*}=\${word#*=}" ;;
    esac
done

# GPIO: five banks of 32 lines at the board's numbers 0, 32, ... 128, whose
# character devices are gpiochip0 ... gpiochip4 in bank order, as on the
# RK3568. gpiolib gives a chip the lowest free device number and the highest
# free range of GPIO numbers that fits (counting down from the top of its
# number space). So one-line holders keep device numbers 0 to 4, a filler
# takes the numbers above 160, and each bank in turn gets its holder's
# device number with an occupier above it, so that it lands at its base.
cfg=/sys/kernel/config/gpio-sim
chip() {  # NAME LINES [LABEL]
    mkdir "$cfg/$1" "$cfg/$1/bank0" || return 1
    echo "$2" > "$cfg/$1/bank0/num_lines"
    [ -z "$3" ] || echo "$3" > "$cfg/$1/bank0/label"
    echo 1 > "$cfg/$1/live"
}
unchip() {
    echo 0 > "$cfg/$1/live"
    rmdir "$cfg/$1/bank0" "$cfg/$1"
}
chip probe 32 || fail "no gpio-sim"
set -- /sys/devices/platform/$(cat $cfg/probe/dev_name)/gpio/gpiochip*
top=$(( $(cat "$1/base") + 32 ))
unchip probe
for bank in 0 1 2 3 4; do
    chip holder$bank 1 || fail "gpio holder $bank"
done
chip filler $((top - 5 - 160)) || fail "no room for the GPIO banks below $top"
for bank in 0 1 2 3 4; do
    [ $bank = 4 ] || chip occupier $((32 * (4 - bank))) || fail "gpio occupier $bank"
    unchip holder$bank
    chip bank$bank 32 gpio$bank || fail "gpio bank $bank"
    [ $bank = 4 ] || unchip occupier
done
unchip filler
for bank in 0 1 2 3 4; do
    dev=/sys/devices/platform/$(cat $cfg/bank$bank/dev_name)
    set -- $dev/gpio/gpiochip*
    [ "$(cat "$1/base")" = $((bank * 32)) ] || fail "gpio bank $bank at $(cat "$1/base")"
    [ -e $dev/gpiochip$bank ] || fail "gpio bank $bank is not gpiochip$bank"
done

# I2C: buses 3 and 5 of the project's module, at24 on 5-0050.
case $bs_ina226 in
none) insmod /boardsim_i2c.ko && echo remove 0x40 > /sys/kernel/boardsim_i2c/ctl ;;
*) insmod /boardsim_i2c.ko ${bs_ina226:+ina226=$bs_ina226} ;;
esac || fail "boardsim_i2c"
[ -n "$bs_i2c_off" ] && rm -f /dev/i2c-3

# The agent's own link to the host (qemu's user-mode network, no route out),
# known by its MAC address and renamed so that eth0 stays the board's only eth.
for dev in /sys/class/net/*; do
    [ "$(cat $dev/address)" = "$bs_agent_mac" ] && ip link set "${dev##*/}" name agent0
done
ip addr add 10.0.2.15/24 dev agent0 || fail "no agent link"
ip link set agent0 up
ip link set lo up
if ip link show eth0 >/dev/null 2>&1 && [ -z "$bs_no_eth0" ]; then
    ip addr add 10.37.0.1/24 dev eth0
    ip link set eth0 up
fi

# The commands' root: the host's tree itself, or (boardsim.sysroot=DIR) a
# tmpfs holding that directory's userland (the board's armhf one), busybox
# as its shell, and the host's repository (boardsim.repo) at its own path.
mkdir -p /hostfs
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 host /hostfs \
    || fail "9p host"
if [ -z "$bs_sysroot" ]; then
    host=/hostfs
else
    host=/newroot
    mkdir -p $host
    mount -t tmpfs -o mode=755 tmpfs $host
    for dir in /hostfs$bs_sysroot/*; do
        [ -d "$dir" ] || continue
        mkdir -p "$host/${dir##*/}"
        mount --bind "$dir" "$host/${dir##*/}"
    done
    mkdir -p $host/bin $host/proc $host/sys $host/dev $host/run $host/tmp $host/root "$host$bs_repo"
    cp /bin/busybox $host/bin/busybox
    chroot $host /bin/busybox --install -s /bin
    ln -sf busybox $host/bin/bash
    mount --bind "/hostfs$bs_repo" "$host$bs_repo"
    # /usr/local is writable, for what is installed on the board, and
    # starts with what the image has there.
    if [ -d $host/usr/local ]; then
        mkdir -p /local
        mount -t tmpfs -o mode=755 tmpfs /local
        cp -a $host/usr/local/. /local/
        mount --move /local $host/usr/local
    fi
fi
mount -t proc proc $host/proc
mount -t sysfs sysfs $host/sys
mount -t configfs configfs $host/sys/kernel/config
mount -t devtmpfs devtmpfs $host/dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts $host/dev/pts
mount -t tmpfs tmpfs $host/dev/shm
mount -t tmpfs tmpfs $host/run
mkdir -p "$host$bs_state"
for share in tmp:/tmp root:/root state:$bs_state; do
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "${share%%:*}" "$host${share#*:}" \
        || fail "9p ${share%%:*}"
done
[ -n "$bs_i2c_off" ] && rm -f $host/dev/i2c-3
# boardsim.rc=1: the image's own start-up scripts, run as BusyBox's rcS runs
# them, before the agent takes commands.
if [ -n "$bs_rc" ]; then
    for script in $host/etc/init.d/S??*; do
        [ -x "$script" ] && chroot $host env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${script#$host}" start
    done
fi
echo "boardsim-init: up" >&2
cd /
exec chroot $host env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PYTHONHASHSEED=0 \
    "$bs_python" -I -S "$bs_agent" 7000
