#!/bin/busybox sh
# The shared-folder test in the guest: the package sits in a folder of the
# host's that qemu shares over 9p, or that samba on the host shares over
# SMB, through qemu's user network, and the tool runs there, in the guest,
# while the host rewrites the package or leaves it alone. The host says
# when each run may start, through a second share that caches nothing:
# it makes ctl/go-MOUNT-N, and the guest makes ctl/done-MOUNT-N once run N
# has ended, or ctl/failed-MOUNT when MOUNT did not mount. Per run, what
# report_run says (guest_runs.sh). MOUNT is a 9p cache mode, or that mode
# with "-dropped" when the guest's page cache is dropped before each run;
# or smb-SHARE, samba's share of that name, mounted with the kernel's
# defaults. The first argument is the schedule, MOUNT:LETTERS for each
# mount, comma-separated: a run a letter; the second, if given, names the
# writer that runs in the tool's place.

. /runs.sh
tool=/brindlecast
[ -n "$2" ] && tool="/writers/$2"
mkdir -p /ctl /share
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none ctl /ctl || echo "@@mount failed: ctl"

# qemu's user network: the guest is 10.0.2.15, and the host 10.0.2.2.
start_network() {
    [ -n "$network_up" ] && return 0
    network_up=yes
    ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 && ip route add default via 10.0.2.2
}

mount_at() {
    case "$1" in
    # samba takes an unknown user for its guest.
    smb-*) start_network && mount -t cifs "//10.0.2.2/${1#smb-}" "$2" -o username=guest,password=,vers=3.0,ip=10.0.2.2 ;;
    *) mount -t 9p -o "trans=virtio,version=9p2000.L,cache=${1%-dropped}" share "$2" ;;
    esac
}

mount_failed() {
    touch "/ctl/failed-$1"
}

# MOUNT LETTERS N: the host knows the run's kind.
run_once() {
    wait_for "/ctl/go-$1-$3"
    [ "${1%-dropped}" != "$1" ] && echo 3 >/proc/sys/vm/drop_caches
    "$tool" >/tmp/tool.out 2>&1
    report_run "$1" "$3" $?
    touch "/ctl/done-$1-$3"
}

in_each_mount "$1" /share
