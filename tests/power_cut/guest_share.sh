#!/bin/busybox sh
# The shared-folder test in the guest: the package sits in a folder of the
# host's that qemu shares over 9p, or that samba on the host shares over
# SMB, through qemu's user network, and the tool runs there, in the guest,
# while the host rewrites the package or leaves it alone. The host says
# when each run may start, through a second share that caches nothing:
# it makes ctl/go-MOUNT-N, and the guest makes ctl/done-MOUNT-N once run N
# has ended. Per run, the tool's output as "@@tool" lines, then:
#   @@share MOUNT N STATUS IMAGE-MD5|none LEFT-OVERS|clean
# MOUNT is a 9p cache mode, or that mode with "-dropped" when the guest's
# page cache is dropped before each run; or smb-SHARE, samba's share of
# that name, mounted with the kernel's defaults. The first argument lists them,
# comma-separated; the second is the number of runs in each; the third, if
# given, names the writer that runs in the tool's place.

. /run_report.sh
tool=/brindlecast
[ -n "$3" ] && tool="/writers/$3"
mkdir -p /ctl /share
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none ctl /ctl || echo "@@mount failed: ctl"

# qemu's user network: the guest is 10.0.2.15, and the host 10.0.2.2.
start_network() {
    [ -n "$network_up" ] && return 0
    network_up=yes
    ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 && ip route add default via 10.0.2.2
}

mount_share() {
    case "$1" in
    # samba takes an unknown user for its guest.
    smb-*) start_network && mount -t cifs "//10.0.2.2/${1#smb-}" /share -o username=guest,password=,vers=3.0,ip=10.0.2.2 ;;
    *) mount -t 9p -o "trans=virtio,version=9p2000.L,cache=$2" share /share ;;
    esac
}

wait_for() {
    while [ ! -e "$1" ]; do
        sleep 0.05
    done
}

run_once() {
    wait_for "/ctl/go-$1-$2"
    [ "$3" = dropped ] && echo 3 >/proc/sys/vm/drop_caches
    "$tool" >/tmp/tool.out 2>&1
    status=$?
    report_run "$1" "$2" $status
    touch "/ctl/done-$1-$2"
}

for mount in $(echo "$1" | tr , ' '); do
    mode=${mount%-dropped}
    dropped=
    [ "$mode" != "$mount" ] && dropped=dropped
    if ! mount_share "$mount" "$mode" 2>/tmp/mount.log; then
        echo "@@mount failed: $mount: $(cat /tmp/mount.log)"
        touch "/ctl/failed-$mount"
        continue
    fi
    cd /share/run
    number=0
    while [ $number -lt "$2" ]; do
        run_once "$mount" $number $dropped
        number=$((number + 1))
    done
    cd /
    umount /share
done
