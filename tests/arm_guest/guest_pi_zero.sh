#!/bin/busybox sh
# The Pi Zero's smoke test, the initramfs's first process: the tool on an
# ext4 and a vfat disk image, each mounted through a loop device, then on
# ext4 with a writer that asks for the package while the tool reads it.
# Per run, with the tool's status and the image's MD5 (or none):
#   @@run TYPE STATUS MD5
#   @@lease after-close|early STATUS MD5 LEASE-SEEN
# and "@@done" at the end. The host compares the MD5s with its own.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/modules/$module" || echo "@@guest-error insmod $module failed"
done </modules/order
echo "@@guest-up $(uname -r) $(uname -m)"

image_md5() {
    if [ -f "$1" ]; then md5sum <"$1" | cut -d' ' -f1; else echo none; fi
}

for type in ext4 vfat; do
    mkdir -p "/mnt/$type"
    if ! mount -t "$type" -o loop "/smoke/$type.img" "/mnt/$type"; then
        echo "@@guest-error $type did not mount"
        continue
    fi
    mkdir -p "/mnt/$type/run/tempdir"
    cp /smoke/first.fd "/mnt/$type/run/tempdir/winflash.fd"
    cd "/mnt/$type/run" || continue
    /smoke/brindlecast >/tmp/out 2>&1
    status=$?
    sed 's/^/@@tool /' /tmp/out
    echo "@@run $type $status $(image_md5 BIOSRom.bin)"
    cd /
done

# The writer asks for the package only while the tool is held in its first
# read, which comes after its lease: hold_read holds it there. The kernel's
# lease-break time is made long, so that the lease, not the emulated core's
# pace, decides when the writer gets in. The writer holds its open until it
# has looked whether the tool still has the package open, then writes the
# other version.
echo 600 >/proc/sys/fs/lease-break-time
mkdir -p /mnt/ext4/lease/tempdir
cd /mnt/ext4/lease || exit
cp /smoke/first.fd tempdir/winflash.fd
mkfifo /tmp/to-hold
/smoke/hold_read tempdir/winflash.fd </tmp/to-hold >/tmp/hold-said 2>&1 &
exec 4>/tmp/to-hold
until grep -q ready /tmp/hold-said; do sleep 0.1; done
/smoke/brindlecast >/tmp/out 2>&1 &
tool=$!
echo "$tool" >&4
until grep -q -E "held|ended" /tmp/hold-said; do sleep 0.1; done
lease_seen=no
grep -q "LEASE.* $tool " /proc/locks && lease_seen=yes
(
    exec 3<>tempdir/winflash.fd
    if ls -l "/proc/$tool/fd" 2>/dev/null | grep -q winflash.fd; then
        echo early >/tmp/opened
    else
        echo after-close >/tmp/opened
    fi
    cat /smoke/second.fd >&3
) &
writer=$!
# The writer's open waits in the kernel, which shows the lease breaking;
# without a lease it goes straight through.
until grep -q -E "BREAKING|BREAKER" /proc/locks || [ -e /tmp/opened ]; do sleep 0.1; done
echo go >&4
exec 4>&-
wait "$tool"
status=$?
wait "$writer"
sed 's/^/@@tool /' /tmp/out
echo "@@lease $(cat /tmp/opened) $status $(image_md5 BIOSRom.bin) $lease_seen"
cd /
echo "@@done"
echo o >/proc/sysrq-trigger
sleep 600
