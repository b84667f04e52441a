#!/bin/busybox sh
# The initramfs's first process in the suite's guests: loads the modules
# that reach the disks, mounts the Debian tree and the suite, each on a
# disk of its own, and hands over to the suite's own script there.
# A disk that never shows is reported on the console, which the host reads.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# A module for a feature that the emulated core lacks (crc32-arm-ce, say)
# refuses to load, and the generic code serves.
while read -r module; do
    insmod "/modules/$module" || echo "insmod $module failed"
done </modules/order

# The disks appear as their driver probes them, after the insmod, in an
# order of its own: each is found by its label.
waited=0
until root=$(findfs LABEL=guest-root) && suite=$(findfs LABEL=guest-suite); do
    if [ "$waited" -ge 600 ]; then
        echo "@@guest-error no disks: $(ls /dev)"
        echo o >/proc/sysrq-trigger
    fi
    sleep 0.1
    waited=$((waited + 1))
done

mount -t ext4 "$root" /root || echo "@@guest-error the root disk did not mount"
mount -t ext4 "$suite" /root/suite || echo "@@guest-error the suite disk did not mount"
mount --move /dev /root/dev
umount /proc /sys
exec switch_root /root /bin/sh /suite/run.sh
