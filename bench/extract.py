#!/usr/bin/env python3
"""The job done as a user would write it by hand: read, two finds, slice,
write, and a sync of the file and of its folder, so that the image lasts."""

import os

with open("tempdir/winflash.fd", "rb") as package_file:
    package = package_file.read()
start = package.find(b"$_IFLASH_BIOSIMG")
end = package.find(b"$_IFLASH_INI_IMG")
with open("BIOSRom.bin", "wb") as image_file:
    image_file.write(package[start + 16 + 8 : end - 8])
    image_file.flush()
    os.fsync(image_file.fileno())
folder = os.open(".", os.O_RDONLY)
os.fsync(folder)
os.close(folder)
