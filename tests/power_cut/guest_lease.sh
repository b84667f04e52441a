#!/bin/busybox sh
# The lease-break test in the guest: for each lease-break time, the tool
# reads a package in the initramfs while a writer asks for the package.
#
# The writer asks only once the tool's lease shows in /proc/locks and the
# tool is stopped there, so that its request falls within the read, and the
# tool stays stopped for HOLD seconds: a lease that the kernel takes back at
# once, or after a second, lets the writer in while the tool still has the
# package open. The writer then holds the package open for writing and
# writes the other version only once the tool has ended: a write that the
# package's times cannot show, as one within a tick of the clock cannot, so
# that only the lease can tell. Per run, the tool's output as "@@tool" lines,
# then:
#   @@lease SETTING asked|missed early|after-close|none STATUS IMAGE-MD5|none

HOLD=3
run=/lease/run
mkdir -p "$run/tempdir"
cd "$run"

# Whether the process holds a lease, as /proc/locks shows it:
# "1: LEASE  ACTIVE    READ  213 00:19:5 0 EOF". Builtins alone, so that
# the loop keeps up with the read.
holds_lease() {
    while read -r _ kind _ _ pid _; do
        [ "$kind" = LEASE ] && [ "$pid" = "$1" ] && return 0
    done </proc/locks
    return 1
}

has_ended() {
    read -r _ _ state _ <"/proc/$1/stat"
    [ "$state" = Z ]
}

# The writer: opens the package for writing, which waits while the lease
# holds, and says whether the tool still had the package open then.
ask_for_package() {
    exec 3<>tempdir/winflash.fd
    if ls -l "/proc/$1/fd" 2>/dev/null | grep -q winflash.fd; then
        echo early >/tmp/opened
    else
        echo after-close >/tmp/opened
    fi
    while [ ! -e /tmp/tool-ended ]; do
        sleep 0.05
    done
    cat /lease/other.fd >&3
}

run_once() {
    cp /lease/original.fd tempdir/winflash.fd
    rm -f BIOSRom.bin /tmp/opened /tmp/tool-ended
    echo "$1" >/proc/sys/fs/lease-break-time
    /brindlecast >/tmp/tool.out 2>&1 &
    tool=$!
    until holds_lease $tool || has_ended $tool; do :; done
    kill -STOP $tool
    asked=missed
    writer=
    if holds_lease $tool; then
        asked=asked
        ask_for_package $tool &
        writer=$!
        sleep $HOLD
    fi
    kill -CONT $tool
    wait $tool
    status=$?
    touch /tmp/tool-ended
    [ -n "$writer" ] && wait $writer
    image=none
    [ -e BIOSRom.bin ] && image=$(md5sum BIOSRom.bin) && image=${image%% *}
    opened=none
    [ -e /tmp/opened ] && opened=$(cat /tmp/opened)
    sed 's/^/@@tool /' /tmp/tool.out
    echo "@@lease $1 $asked $opened $status $image"
}

for setting in $(echo "$1" | tr , ' '); do
    number=0
    while [ $number -lt "$2" ]; do
        run_once "$setting"
        number=$((number + 1))
    done
done
