#!/bin/busybox sh
# The read-back test's first process in the guest (rdinit=/read_back.sh):
# each disk, which already holds the package and a previous image, goes
# under a dm-flakey table, is mounted, and the tool runs on it a few times;
# then the disk is mounted afresh, past the page cache, and what it stores
# is read. The kernel's command line gives
#   readback.disks=DISK:TYPE:FAULT,...  readback.runs=N
# FAULT is none (the table never goes down), drop_writes or
# corrupt_bio_byte (the first byte of every write set to 255). Per run, the
# tool's output as "@@tool" lines, then
#   @@readback DISK FAULT N STATUS IMAGE-MD5|none LEFT-OVERS|clean
# and per disk, once remounted,
#   @@stored DISK FAULT IMAGE-MD5|none
# dmsetup and its library are in /dm.

/bin/busybox --install -s /bin
export PATH=/bin:/dm/bin LD_LIBRARY_PATH=/dm/lib DM_DISABLE_UDEV=1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for word in $(cat /proc/cmdline); do
    case "$word" in
    readback.disks=*) disks=${word#readback.disks=} ;;
    readback.runs=*) runs=${word#readback.runs=} ;;
    esac
done

# A module that does not fit this machine fails to load; the generic one
# beside it serves instead.
while read -r module; do
    insmod "/modules/$module" 2>/dev/null
done </modules/readback.order

# Up for a day and never down, or down for a day from the start.
table() {
    case "$3" in
    none) echo "0 $2 flakey $1 0 86400 0" ;;
    drop_writes) echo "0 $2 flakey $1 0 0 86400 1 drop_writes" ;;
    corrupt_bio_byte) echo "0 $2 flakey $1 0 0 86400 5 corrupt_bio_byte 1 w 255 0" ;;
    esac
}

md5_of() {
    if [ ! -e "$1" ]; then
        echo none
    elif sum=$(md5sum "$1" 2>/dev/null); then
        echo "${sum%% *}"
    else
        echo unreadable
    fi
}

mkdir -p /mnt
for entry in $(echo "$disks" | tr , ' '); do
    disk=${entry%%:*}
    rest=${entry#*:}
    type=${rest%%:*}
    fault=${rest#*:}
    tries=0
    while [ ! -b "/dev/$disk" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if ! dmsetup create "rb-$disk" --table "$(table "/dev/$disk" "$(blockdev --getsz "/dev/$disk")" "$fault")" \
        2>/tmp/dm.log; then
        echo "@@failed $disk $fault dmsetup: $(cat /tmp/dm.log)"
        continue
    fi
    if ! mount -t "$type" "/dev/mapper/rb-$disk" /mnt 2>/tmp/mount.log; then
        echo "@@failed $disk $fault mount: $(cat /tmp/mount.log)"
        dmsetup remove "rb-$disk"
        continue
    fi
    cd /mnt
    run=1
    while [ $run -le "$runs" ]; do
        /brindlecast >/tmp/tool.out 2>&1
        status=$?
        # ext4's lost+found was there before the tool.
        left=$(ls -A | grep -v -x -e tempdir -e BIOSRom.bin -e lost+found | tr '\n' ' ')
        sed 's/^/@@tool /' /tmp/tool.out
        echo "@@readback $disk $fault $run $status $(md5_of BIOSRom.bin) ${left:-clean}"
        run=$((run + 1))
    done
    cd /
    umount /mnt
    # What the disk itself holds: a fresh mount has nothing cached.
    echo 3 >/proc/sys/vm/drop_caches
    if mount -t "$type" -o ro "/dev/mapper/rb-$disk" /mnt 2>/tmp/mount.log; then
        echo "@@stored $disk $fault $(md5_of /mnt/BIOSRom.bin)"
        umount /mnt
    else
        echo "@@stored $disk $fault unmountable"
    fi
    dmsetup remove "rb-$disk"
done
echo "@@end"
sync
poweroff -f
