#!/bin/busybox sh
# The lease-break test in the guest: for each lease-break time, the tool
# reads a package in the initramfs while a writer asks for the package; then,
# at the lease-break time the kernel boots with, on each disk given as
# TYPE:DEVICE, mounted read-write (guest_init.sh has waited for them).
#
# The writer asks for the package only while the tool is caught within its
# read, and the tool stays caught for HOLD seconds. In the initramfs the
# tool is stopped by SIGSTOP once its lease shows in /proc/locks. On a disk,
# where the tool waits for no stamp and so may be done before the shell has
# looked, hold_read holds its first read of the package, which comes after
# the lease: there the writer asks in every run, and a tool without its
# lease lets it in. A lease that the kernel takes back at once, or after a
# second, lets the writer in while the tool still has the
# package open. The writer then holds the package open for writing and
# writes the other version only once the tool has ended: a write that the
# package's times cannot show, as one within a tick of the clock cannot, so
# that only the lease can tell. The tool's sleeps are counted by the
# kernel's syscall tracing: where the lease alone keeps writers out, the
# tool waits for no stamp to settle. Per disk, its mount as the tool sees it
# in the mount table, or why it did not mount:
#   @@mounted TYPE SUPER-OPTIONS
#   @@unmounted TYPE REASON
# Per run, the tool's output as "@@tool" lines, then, PLACE being initramfs
# or the disk's type:
#   @@lease PLACE SETTING asked|missed early|after-close|none STATUS IMAGE-MD5|none SLEEPS|unknown

. /runs.sh
HOLD=3
# A sysctl answers only a read from its start, which the shell's read, a
# byte at a time, is not.
default_setting=$(cat /proc/sys/fs/lease-break-time)
tracing=/sys/kernel/tracing

# Whether the process holds a lease, as /proc/locks shows it:
# "1: LEASE  ACTIVE    READ  213 00:19:5 0 EOF". Builtins alone, so that
# the loop keeps up with the read.
holds_lease() {
    while read -r _ kind _ _ pid _; do
        [ "$kind" = LEASE ] && [ "$pid" = "$1" ] && return 0
    done </proc/locks
    return 1
}

# A process that the shell has already reaped is gone from /proc.
has_ended() {
    { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || return 0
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
    wait_for /tmp/tool-ended
    cat /lease/other.fd >&3
}

# Every nanosleep and clock_nanosleep of the guest, traced from here on.
traced=
trace_sleeps() {
    mount -t tracefs tracefs "$tracing" 2>/dev/null
    for call in nanosleep clock_nanosleep; do
        echo 1 >"$tracing/events/syscalls/sys_enter_$call/enable" || return
    done
    traced=yes
}

# The process's sleeps since the trace was last cleared: each trace line
# starts with the name and ID of the process, "brindlecast-213 [000] ...".
sleeps_of() {
    if [ -n "$traced" ]; then
        grep -c -E "^ *[^ ]+-$1 +\[" "$tracing/trace"
    else
        echo unknown
    fi
}

# The type and super options of the mount on the folder, from its line in
# the mount table: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] -
# TYPE SOURCE SUPER-OPTIONS".
mount_of() {
    while read -r _ _ _ _ point rest; do
        [ "$point" = "$1" ] || continue
        rest=${rest#* - }
        set -- $rest
        echo "$1 $3"
        return
    done </proc/self/mountinfo
}

# Stops the tool once its lease shows, unless it ends first; true if it
# holds the lease.
stop_at_lease() {
    until holds_lease $tool || has_ended $tool; do :; done
    kill -STOP $tool
    holds_lease $tool
}

# Starts hold_read on the package, with its input on descriptor 6 and its
# output on 7, and waits until it watches the package.
watch_reads() {
    [ -p /tmp/hold.in ] || mkfifo /tmp/hold.in /tmp/hold.out
    /hold_read tempdir/winflash.fd </tmp/hold.in >/tmp/hold.out &
    holder=$!
    exec 6>/tmp/hold.in 7</tmp/hold.out
    read -r _ <&7
}

# Holds the tool at its first read of the package, unless it ends first;
# true if it is held. A tool held there without its lease has lost it.
hold_at_read() {
    echo $tool >&6
    read -r word _ <&7
    [ "$word" = held ]
}

# Catches the tool during its read, in the place's way.
catch_tool() {
    if [ "$1" = initramfs ]; then stop_at_lease; else hold_at_read; fi
}

# Lets the held read go on, and waits for hold_read to end. One that saw
# the tool end reads no more.
let_read_go() {
    [ "$word" = held ] && echo >&6
    exec 6>&- 7<&-
    wait $holder
}

run_once() {
    cp /lease/original.fd tempdir/winflash.fd
    rm -f BIOSRom.bin /tmp/opened /tmp/tool-ended
    echo "$2" >/proc/sys/fs/lease-break-time
    [ -n "$traced" ] && echo >"$tracing/trace"
    [ "$1" = initramfs ] || watch_reads
    /brindlecast >/tmp/tool.out 2>&1 6>&- 7<&- &
    tool=$!
    asked=missed
    writer=
    if catch_tool "$1"; then
        asked=asked
        ask_for_package $tool 6>&- 7<&- &
        writer=$!
        sleep $HOLD
    fi
    if [ "$1" = initramfs ]; then kill -CONT $tool; else let_read_go; fi
    wait $tool
    status=$?
    touch /tmp/tool-ended
    [ -n "$writer" ] && wait $writer
    opened=none
    [ -e /tmp/opened ] && opened=$(cat /tmp/opened)
    say_tool_output
    echo "@@lease $1 $2 $asked $opened $status $(image_digest) $(sleeps_of $tool)"
}

# PLACE SETTING RUNS, in the current folder.
run_times() {
    mkdir -p tempdir
    each_run "$3" run_once "$1" "$2"
}

trace_sleeps
mkdir -p /lease/run
cd /lease/run
for setting in $(echo "$1" | tr , ' '); do
    run_times initramfs "$setting" "$2"
done

for pair in $(echo "$3" | tr , ' '); do
    type=${pair%%:*}
    folder=/lease/$type
    mkdir -p "$folder"
    if mount -t "$type" -o rw "/dev/${pair#*:}" "$folder" 2>/tmp/mount.log; then
        echo "@@mounted $(mount_of "$folder")"
        cd "$folder"
        run_times "$type" $default_setting "$4"
        cd /
        umount "$folder"
    else
        echo "@@unmounted $type $(cat /tmp/mount.log)"
    fi
done
