"""The firmware update package's flash data file as the guest tests make it:
a head, the start tag, the image from the first block on, and the end tag.
The image starts at a block boundary, so that a shell writer can cut it out
with dd, and the guest can write one in place of another."""

BLOCK = 4096
START_TAG = b"$_IFLASH_BIOSIMG"
END_TAG = b"$_IFLASH_INI_IMG"
# The 8 bytes after the start tag, and those before the end tag, belong to
# neither the image nor the tags.
PACKAGE_HEAD = b"\0" * (BLOCK - len(START_TAG) - 8)
IMAGE_FIRST_BLOCK = 1
IMAGE_OFFSET = IMAGE_FIRST_BLOCK * BLOCK


def package_of(image):
    """The package's bytes, with the image at IMAGE_OFFSET."""
    return PACKAGE_HEAD + START_TAG + b"H" * 8 + image + b"T" * 8 + END_TAG + b"\0" * 64
