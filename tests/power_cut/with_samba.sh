#!/bin/bash
# with_samba.sh CONFIGURATION LOG PORT SERVE-SECONDS COMMAND...
#
# Run in a network namespace of its own (unshare gives it one): starts smbd
# on its loopback, which qemu's user network reaches as 10.0.2.2, waits up
# to SERVE-SECONDS for smbd's PORT to answer, then runs the command (qemu)
# and ends smbd when it ends, or when it is itself asked to end. As smbd's
# parent it knows smbd's process ID for certain. smbd ends its whole process
# group when it ends, so it has a session of its own.
#
# A smbd that never serves, or that ends before the command does, is told
# on standard output, which the command shares, but only while the command
# is not running, so that no line of the guest's is cut by one of these:
#   @@daemon smbd WHAT
#   @@daemon-log LINE     (smbd's last log lines, from LOG)

log_lines=20

said_of_smbd() {
    echo "@@daemon smbd $1"
    tail -n $log_lines "$log" | sed 's/^/@@daemon-log /'
}

ip link set lo up || exit 1
configuration=$1
log=$2
port=$3
serve_seconds=$4
shift 4
# smbd logs why it stopped, as a socket's path that is too long, from debug
# level 2 up.
setsid smbd --foreground --no-process-group --debug-stdout --debuglevel=2 -s "$configuration" >"$log" 2>&1 &
smbd=$!
trap 'kill $smbd; wait; exit 1' TERM INT

# bash connects to the port itself: a connection taken is smbd serving.
deadline=$((SECONDS + serve_seconds))
until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do
    if ! kill -0 $smbd 2>/dev/null; then
        wait $smbd
        said_of_smbd "ended with status $? before it served on port $port"
        exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
        kill $smbd
        wait $smbd
        said_of_smbd "did not serve on port $port within $serve_seconds s"
        exit 1
    fi
    sleep 0.1
done

"$@" &
qemu=$!
trap 'kill $qemu $smbd; wait; exit 1' TERM INT
wait -n -p ended $qemu $smbd
status=$?
if [ "$ended" = $smbd ]; then
    kill $qemu
    wait $qemu
    said_of_smbd "ended with status $status while the guest ran"
    exit 1
fi
kill $smbd
wait $smbd
exit $status
