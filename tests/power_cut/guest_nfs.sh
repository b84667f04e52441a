#!/bin/busybox sh
# The NFS test in the guest: the guest's own kernel serves a folder over
# NFS on its loopback, and the tool runs in that folder as a client mounts
# it, while a writer on the server's side, in the folder itself, rewrites
# the package or leaves it alone, as guest_share.sh's host does. Per run,
# what report_run says (guest_runs.sh). MOUNT is nfs3 or nfs4.2. The first
# argument is the schedule, MOUNT:LETTERS for each mount, comma-separated:
# a run a letter, the number of the version that a quiet run holds, or
# another for a run rewritten throughout; the second, BLOCK:FIRST:COUNT,
# where the image lies in the package, in blocks; the third, if given,
# names the writer that runs in the tool's place. The server's programs and
# their libraries are in /nfs, the versions in /versions.

. /runs.sh
tool=/brindlecast
[ -n "$3" ] && tool="/writers/$3"
export PATH=/bin:/nfs/bin LD_LIBRARY_PATH=/nfs/lib
served=/export/run/tempdir/winflash.fd
block=${2%%:*}
first=${2#*:}
first=${first%:*}
count=${2##*:}

# The server: rpcbind, the exports, mountd and nfsd on fixed ports, so that
# a client finds them without asking rpcbind.
start_server() {
    ip link set lo up
    mkdir -p /run/rpcbind /etc /var/lib/nfs/v4recovery /var/lib/nfs/rpc_pipefs /proc/fs/nfsd /export /mnt
    ln -s /run /var/run
    mount -t nfsd nfsd /proc/fs/nfsd
    mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs
    mount -t tmpfs tmpfs /export
    printf 'sunrpc 111/tcp\nsunrpc 111/udp\nnfs 2049/tcp\nnfs 2049/udp\nmountd 20048/tcp\nmountd 20048/udp\n' >/etc/services
    printf 'root:x:0:0::/:/bin/sh\n_rpc:x:100:65534::/run/rpcbind:/bin/false\n' >/etc/passwd
    printf 'root:x:0:\nnogroup:x:65534:\n' >/etc/group
    echo "/export 127.0.0.1(rw,no_root_squash,no_subtree_check,fsid=0,insecure)" >/etc/exports
    rpcbind -w -f >/tmp/rpcbind.log 2>&1 &
    tries=0
    until [ -S /run/rpcbind.sock ]; do
        [ $tries -ge 100 ] && return 1
        sleep 0.1
        tries=$((tries + 1))
    done
    # A new server makes NFSv4 clients wait out its grace period, 90 s
    # unless set; 10 s is the least it takes.
    echo 10 >/proc/fs/nfsd/nfsv4leasetime
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    exportfs -ra && rpc.mountd -p 20048 && rpc.nfsd -p 2049 4
}

mount_at() {
    case "$1" in
    nfs3) mount -t nfs -o vers=3,addr=127.0.0.1,mountaddr=127.0.0.1,proto=tcp,mountproto=tcp,nolock,port=2049,mountport=20048 127.0.0.1:/export "$2" ;;
    nfs4.2) mount -t nfs4 -o vers=4.2,addr=127.0.0.1,clientaddr=127.0.0.1 127.0.0.1:/ "$2" ;;
    *) return 1 ;;
    esac
}

# The server's own logs, for a mount that it did not serve.
mount_failed() {
    echo "@@daemon the guest's NFS server did not serve $1"
    cat /tmp/server.log /tmp/rpcbind.log | tail -n 20 | sed 's/^/@@daemon-log /'
}

put_version() {
    dd if="/versions/$1.fd" of="$served" bs="$block" skip="$first" seek="$first" count="$count" conv=notrunc 2>/dev/null
}

rewrite_until_stopped() {
    turn=0
    while [ ! -e /tmp/stop ]; do
        turn=$((1 - turn))
        put_version $turn
    done
}

# MOUNT LETTERS N
run_once() {
    letter=${2:$3:1}
    writer=
    case "$letter" in
    [0-9]) put_version "$letter" ;;
    *)
        rm -f /tmp/stop
        rewrite_until_stopped &
        writer=$!
        ;;
    esac
    "$tool" >/tmp/tool.out 2>&1
    status=$?
    if [ -n "$writer" ]; then
        touch /tmp/stop
        wait $writer
    fi
    report_run "$1" "$3" $status
}

if ! start_server >/tmp/server.log 2>&1; then
    echo "@@mount failed: the server did not start: $(cat /tmp/server.log /tmp/rpcbind.log | tr '\n' ' ')"
    exit 1
fi
mkdir -p /export/run/tempdir
cp /versions/1.fd "$served"
in_each_mount "$1" /mnt
