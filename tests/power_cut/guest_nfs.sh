#!/bin/busybox sh
# The NFS test in the guest: the guest's own kernel serves a folder over
# NFS on its loopback, and the tool runs in that folder as a client mounts
# it, while a writer on the server's side, in the folder itself, rewrites
# the package or leaves it alone, as guest_share.sh's host does: even runs
# quiet, with the versions in turn, odd runs rewritten throughout. Per run,
# the tool's output as "@@tool" lines, then:
#   @@share MOUNT N STATUS IMAGE-MD5|none LEFT-OVERS|clean
# MOUNT is nfs3 or nfs4.2. The first argument lists them, comma-separated;
# the second is the number of runs in each; the third, if given, names the
# writer that runs in the tool's place. The server's programs and their
# libraries are in /nfs.

. /run_report.sh
tool=/brindlecast
[ -n "$3" ] && tool="/writers/$3"
export PATH=/bin:/nfs/bin LD_LIBRARY_PATH=/nfs/lib
served=/export/run/tempdir/winflash.fd
# The image starts one 4 KiB block into the package and is 8 MiB long.
IMAGE_BLOCKS=2048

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

mount_export() {
    case "$1" in
    nfs3) mount -t nfs -o vers=3,addr=127.0.0.1,mountaddr=127.0.0.1,proto=tcp,mountproto=tcp,nolock,port=2049,mountport=20048 127.0.0.1:/export /mnt ;;
    nfs4.2) mount -t nfs4 -o vers=4.2,addr=127.0.0.1,clientaddr=127.0.0.1 127.0.0.1:/ /mnt ;;
    *) return 1 ;;
    esac
}

put_version() {
    dd if="/versions/$1.fd" of="$served" bs=4096 skip=1 seek=1 count=$IMAGE_BLOCKS conv=notrunc 2>/dev/null
}

rewrite_until_stopped() {
    turn=0
    while [ ! -e /tmp/stop ]; do
        turn=$((1 - turn))
        put_version $turn
    done
}

run_once() {
    writer=
    if [ $(($2 % 2)) -eq 0 ]; then
        put_version $quiet_turn
        quiet_turn=$((1 - quiet_turn))
    else
        rm -f /tmp/stop
        rewrite_until_stopped &
        writer=$!
    fi
    "$tool" >/tmp/tool.out 2>&1
    status=$?
    if [ -n "$writer" ]; then
        touch /tmp/stop
        wait $writer
    fi
    report_run "$1" "$2" $status
}

if ! start_server >/tmp/server.log 2>&1; then
    echo "@@mount failed: the server did not start: $(cat /tmp/server.log /tmp/rpcbind.log | tr '\n' ' ')"
    exit 1
fi
mkdir -p /export/run/tempdir
cp /versions/1.fd "$served"
quiet_turn=0
for mount in $(echo "$1" | tr , ' '); do
    if ! mount_export "$mount" 2>/tmp/mount.log; then
        echo "@@mount failed: $mount: $(cat /tmp/mount.log)"
        continue
    fi
    cd /mnt/run
    number=0
    while [ $number -lt "$2" ]; do
        run_once "$mount" $number
        number=$((number + 1))
    done
    cd /
    umount /mnt
done
