"""The NFS server's programs, from Debian's packages, unpacked and not
installed, for the guest's own kernel to serve a folder over NFS: the host
needs no server of its own. The libraries they load come from the host,
which .ci/run gives them."""

import os

from host import LOADER, loaded_libraries, unpacked

NFS_PACKAGES = ["nfs-kernel-server", "rpcbind", "libtirpc-common"]
NFS_PROGRAMS = ("usr/sbin/rpc.nfsd", "usr/sbin/rpc.mountd", "usr/sbin/exportfs", "sbin/rpcbind")


def fetch_nfs_server(cache):
    """The NFS server's programs and the libraries they load (their paths
    here) and the files they read (their bytes), by their path in the
    initramfs; the packages unpacked into the cache once."""
    root = unpacked(os.path.join(cache, "nfs-server"), NFS_PACKAGES)
    programs = {}
    libraries = set()
    for program in NFS_PROGRAMS:
        path = os.path.join(root, program)
        programs["nfs/bin/" + os.path.basename(program)] = path
        libraries |= loaded_libraries(path)
    programs[LOADER.lstrip("/")] = LOADER
    programs.update({"nfs/lib/" + os.path.basename(library): library for library in libraries})
    with open(os.path.join(root, "etc", "netconfig"), "rb") as netconfig:
        return programs, {"etc/netconfig": netconfig.read()}
