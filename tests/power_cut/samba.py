"""samba's smbd on the host, sharing a folder over SMB with the guest from a
network namespace of its own, beside qemu (with_samba.sh)."""

import os

from guest import HERE

# samba's shares of the host's folder: with its defaults, which grant
# oplocks and leases, and with none, so that the client caches nothing.
SMB_SHARES = {"oplocks": "", "plain": "   oplocks = no\n   level2 oplocks = no\n"}
# The port that the kernel's SMB client asks for unless told another.
SMB_PORT = 445
# How long smbd may take to serve once started, under a loaded machine's TCG
# guests beside it.
SMBD_SERVE_SECONDS = 60
SMB_CONFIGURATION = """[global]
   server role = standalone server
   map to guest = Bad User
   guest account = root
   smb ports = {port}
   load printers = no
   disable spoolss = yes
   pid directory = {state}
   lock directory = {state}
   state directory = {state}
   cache directory = {state}
   private dir = {state}
"""
SMB_SHARE = """[{name}]
   path = {path}
   guest ok = yes
   read only = no
   force user = root
{more}"""


def with_samba(command, state, share):
    """The command run beside samba's smbd sharing the folder share as each
    of SMB_SHARES, in a network namespace of its own; smbd's state and its
    sockets in the folder state, whose path must stay short: a socket's path
    holds at most 108 bytes."""
    configuration = os.path.join(state, "smb.conf")
    with open(configuration, "w") as file:
        file.write(SMB_CONFIGURATION.format(state=state, port=SMB_PORT))
        for name, more in SMB_SHARES.items():
            file.write(SMB_SHARE.format(name=name, path=share, more=more))
    network = ["-netdev", "user,id=net", "-device", "virtio-net-pci,netdev=net"]
    return ["unshare", "--net", "--", "bash", os.path.join(HERE, "with_samba.sh"), configuration,
            os.path.join(state, "smbd.log"), str(SMB_PORT), str(SMBD_SERVE_SECONDS)] + command + network
