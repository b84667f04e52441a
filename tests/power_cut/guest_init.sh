#!/bin/busybox sh
# The guest's first process. It loads the modules that the file system under
# test needs, then either runs one writer in the root folder of the disk and
# waits for the host to cut the power, or reads back each disk it was given
# and powers off; or it runs the lease-break test (guest_lease.sh) or the
# shared-folder tests (guest_share.sh, guest_nfs.sh) and powers off. Every
# line the host acts on starts with "@@"; the writer's own output goes to
# the console as it is.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

options=rw
for word in $(cat /proc/cmdline); do
    case "$word" in
    powercut.fs=*) fs=${word#powercut.fs=} ;;
    powercut.options=*) options=${word#powercut.options=} ;;
    powercut.writer=*) writer=${word#powercut.writer=} ;;
    powercut.disks=*) disks=${word#powercut.disks=} ;;
    powercut.lease=*) lease=${word#powercut.lease=} ;;
    powercut.runs=*) runs=${word#powercut.runs=} ;;
    powercut.share=*) share=${word#powercut.share=} ;;
    powercut.nfs=*) nfs=${word#powercut.nfs=} ;;
    powercut.image=*) image=${word#powercut.image=} ;;
    powercut.lease-disks=*) lease_disks=${word#powercut.lease-disks=} ;;
    powercut.disk-runs=*) disk_runs=${word#powercut.disk-runs=} ;;
    esac
done

# A module that does not fit this machine (crc32c-intel without SSE 4.2)
# fails to load; the generic one beside it serves instead.
load_modules() {
    while read -r module; do
        insmod "/modules/$module" 2>/dev/null
    done <"/modules/$1.order"
}

# Waits for the disk's device, which shows once its driver has probed it.
wait_for_disk() {
    tries=0
    while [ ! -b "$1" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}

if [ -n "$lease" ]; then
    for pair in $(echo "$lease_disks" | tr , ' '); do
        load_modules "${pair%%:*}"
    done
    for pair in $(echo "$lease_disks" | tr , ' '); do
        wait_for_disk "/dev/${pair#*:}"
    done
    /lease.sh "$lease" "$runs" "$lease_disks" "$disk_runs"
    poweroff -f
fi

load_modules "$fs"

if [ -n "$share" ]; then
    /share.sh "$share" "$writer"
    poweroff -f
fi
if [ -n "$nfs" ]; then
    /nfs.sh "$nfs" "$image" "$writer"
    poweroff -f
fi

mkdir -p /mnt
if [ -n "$writer" ]; then
    wait_for_disk /dev/vda
    if mount -t "$fs" -o "$options" /dev/vda /mnt 2>/tmp/mount.log; then
        cd /mnt
        echo "@@start"
        "/writers/$writer"
        echo "@@status $?"
    else
        echo "@@mount failed: $(cat /tmp/mount.log)"
    fi
    # The host cuts the power from here on; a guest left alone ends by itself.
    sleep 600
    poweroff -f
fi

# Reading back: the mount replays what the file system keeps for recovery,
# as it would on the user's machine, and the host checks the disk after.
for disk in $(echo "$disks" | tr , ' '); do
    wait_for_disk "/dev/$disk"
    echo "@@disk $disk"
    if mount -t "$fs" -o "$options" "/dev/$disk" /mnt 2>/tmp/mount.log; then
        for name in $(ls -1A /mnt); do
            if [ -f "/mnt/$name" ]; then
                if sum=$(md5sum "/mnt/$name"); then
                    echo "@@file $(stat -c %s "/mnt/$name") ${sum%% *} $name"
                else
                    echo "@@unreadable $name"
                fi
            else
                echo "@@name $name"
            fi
        done
        umount /mnt || echo "@@umount failed"
    else
        echo "@@mount failed: $(cat /tmp/mount.log)"
    fi
    echo "@@done $disk"
done
sync
poweroff -f
