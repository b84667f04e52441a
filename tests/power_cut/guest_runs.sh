# The guest tests' runs, sourced by guest_lease.sh, guest_share.sh and
# guest_nfs.sh: the run loop, the wait for a file, what a run left, and for
# the shared-folder tests the loop over the mounts and what they say of a
# run.

# each_run RUNS COMMAND...: COMMAND... N for each run N from 0 on.
each_run() {
    local _runs=$1 _number=0
    shift
    while [ $_number -lt "$_runs" ]; do
        "$@" $_number
        _number=$((_number + 1))
    done
}

# Waits until the file is there, which another process makes.
wait_for() {
    while [ ! -e "$1" ]; do
        sleep 0.05
    done
}

# The tool's output, which each run puts in /tmp/tool.out, as "@@tool" lines.
say_tool_output() {
    sed 's/^/@@tool /' /tmp/tool.out
}

# The MD5 of the image that the run left in the current folder, none, or
# unreadable: on 7.2's SMB client an image can be listed and yet not open.
image_digest() {
    if [ ! -e BIOSRom.bin ]; then
        echo none
    elif set -- $(md5sum BIOSRom.bin 2>/dev/null) && [ -n "$1" ]; then
        echo "$1"
    else
        echo unreadable
    fi
}

# in_each_mount SCHEDULE POINT: for each MOUNT:LETTERS of the comma-separated
# SCHEDULE, mount_at MOUNT POINT, then in POINT/run, for each letter, a run:
# run_once MOUNT LETTERS N; then the mount goes. A letter is a version's
# number for a quiet run, another for a rewritten one. A mount that fails is
# said, and given to mount_failed MOUNT:
#   @@mount failed: MOUNT: WHY
in_each_mount() {
    for entry in $(echo "$1" | tr , ' '); do
        mount=${entry%%:*}
        letters=${entry#*:}
        if ! mount_at "$mount" "$2" 2>/tmp/mount.log; then
            echo "@@mount failed: $mount: $(cat /tmp/mount.log)"
            mount_failed "$mount"
            continue
        fi
        cd "$2/run"
        each_run ${#letters} run_once "$mount" "$letters"
        cd /
        umount "$2"
    done
}

# What a shared-folder run says: the tool's output as "@@tool" lines, then
#   @@share MOUNT N STATUS IMAGE-MD5|none LEFT-OVERS|clean
# and the image goes, so that the next run finds the folder as it was.
report_run() {
    image=$(image_digest)
    left=$(ls -A | grep -v -x -e tempdir -e BIOSRom.bin | tr '\n' ' ')
    rm -f BIOSRom.bin
    say_tool_output
    echo "@@share $1 $2 $3 $image ${left:-clean}"
}
