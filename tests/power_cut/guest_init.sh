#!/bin/busybox sh
# The guest's first process. It loads the modules that the file system under
# test needs, mounts the disk, runs one writer in the disk's root folder and
# then waits for the host to cut the power. Every line the host acts on starts
# with "@@"; the writer's own output goes to the console as it is.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for word in $(cat /proc/cmdline); do
    case "$word" in
    powercut.fs=*) fs=${word#powercut.fs=} ;;
    powercut.writer=*) writer=${word#powercut.writer=} ;;
    esac
done

# A module that does not fit this machine (crc32c-intel without SSE 4.2)
# fails to load; the generic one beside it serves instead.
while read -r module; do
    insmod "/modules/$module" 2>/dev/null
done <"/modules/$fs.order"

tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done

mkdir -p /mnt
if mount -t "$fs" /dev/vda /mnt 2>/tmp/mount.log; then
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
