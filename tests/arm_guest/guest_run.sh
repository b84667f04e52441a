#!/bin/sh
# The suite's guest, once the Debian tree is its root: the mounts that a
# booted Debian system has, then the end-to-end suite; the guest powers off
# when it has printed its result line, which the host reads on the console.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
chmod 1777 /tmp
ln -sf /proc/self/fd /dev/fd
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
# What udev would load as the cases first reach for it: the cases look in
# /proc/filesystems, and for /dev/fuse and /dev/loop-control, before they use
# them.
for module in loop fuse squashfs erofs vfat overlay; do
    modprobe "$module" || echo "@@guest-error modprobe $module failed"
done
echo "@@guest-up $(uname -r) $(uname -m)"
python3 /suite/guest_suite.py /suite
sync
echo o >/proc/sysrq-trigger
sleep 600
