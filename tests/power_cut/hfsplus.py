"""An empty HFS+ volume, made on the host, whose tools Debian 12 no longer
ships: the volume header and its copy, the allocation bitmap, an empty
extents overflow tree, and a catalog tree that holds the root folder alone,
laid out as Apple's Technical Note TN1150 describes them. The guest's driver
adds what else it needs on its first read-write mount."""

import struct
import time

BLOCK_SIZE = 4096
NODE_SIZE = 4096  # of each tree: one node a block
VOLUME_HEADER_OFFSET = 1024  # and its copy as far from the end
SIGNATURE = b"H+"
VERSION = 4
UNMOUNTED_CLEANLY = 1 << 8  # without it the driver mounts read-only
SECONDS_FROM_1904_TO_1970 = 2082844800
VOLUME_NAME = "lease"
ROOT_PARENT_ID = 1
ROOT_FOLDER_ID = 2
FIRST_USER_ID = 16
FOLDER_RECORD = 1
FOLDER_THREAD_RECORD = 3
ROOT_MODE = 0o040755
HEADER_NODE, LEAF_NODE = 1, -1
BIG_KEYS, VARIABLE_INDEX_KEYS = 2, 4
CASE_FOLDING = 0xCF
CATALOG_KEY_LENGTH = 516
EXTENTS_KEY_LENGTH = 10
CATALOG_NODES = 8  # room for the driver's first records without growing
USER_DATA_RECORD = 128


def node(kind, height, records):
    """A B-tree node: its descriptor, the records, and their offsets from
    the node's end, the first last, then that of the free space."""
    body = struct.pack(">IIbBHH", 0, 0, kind, height, len(records), 0)
    offsets = []
    for record in records:
        offsets.append(len(body))
        body += record
    offsets.append(len(body))
    tail = b"".join(struct.pack(">H", offset) for offset in reversed(offsets))
    return body + b"\0" * (NODE_SIZE - len(body) - len(tail)) + tail


def header_node(depth, root, leaf_records, total_nodes, used_nodes, max_key_length, compare, attributes):
    """The header node: the tree's header, its user data, and the map of
    the nodes in use, the first n."""
    leaf = root if depth else 0
    header = struct.pack(
        ">HIIIIHHIIHIBBI64x", depth, root, leaf_records, leaf, leaf, NODE_SIZE, max_key_length,
        total_nodes, total_nodes - used_nodes, 0, NODE_SIZE, 0, compare, attributes,
    )  # fmt: skip
    map_length = NODE_SIZE - 14 - len(header) - USER_DATA_RECORD - 2 * 4
    used = bytearray(map_length)
    for number in range(used_nodes):
        used[number // 8] |= 0x80 >> (number % 8)
    return node(HEADER_NODE, 0, [header, bytes(USER_DATA_RECORD), bytes(used)])


def unicode_name(name):
    return struct.pack(">H", len(name)) + name.encode("utf-16-be")


def catalog_key(parent, name):
    key = struct.pack(">I", parent) + unicode_name(name)
    return struct.pack(">H", len(key)) + key


def root_folder_record(now):
    permissions = struct.pack(">IIBBHI", 0, 0, 0, 0, ROOT_MODE, 0)
    folder = struct.pack(">HHII5I", FOLDER_RECORD, 0, 0, ROOT_FOLDER_ID, *[now] * 5)
    return catalog_key(ROOT_PARENT_ID, VOLUME_NAME) + folder + permissions + bytes(32) + bytes(8)


def root_thread_record():
    thread = struct.pack(">HhI", FOLDER_THREAD_RECORD, 0, ROOT_PARENT_ID) + unicode_name(VOLUME_NAME)
    return catalog_key(ROOT_FOLDER_ID, "") + thread


def fork(first_block, blocks):
    """A file's fork data, in one extent."""
    extents = struct.pack(">II", first_block, blocks) + bytes(7 * 8)
    return struct.pack(">QII", blocks * BLOCK_SIZE, BLOCK_SIZE, blocks) + extents


def make_hfsplus(path):
    """Formats the disk at path, of whole blocks, as an empty HFS+ volume."""
    with open(path, "r+b") as disk:
        total_blocks = disk.seek(0, 2) // BLOCK_SIZE
        bitmap_blocks = -(-total_blocks // (8 * BLOCK_SIZE))
        # Block 0 holds the volume header; the files follow it.
        allocation, extents = 1, 1 + bitmap_blocks
        catalog = extents + 1
        used = list(range(catalog + CATALOG_NODES)) + [total_blocks - 1]  # the last holds the copy
        bitmap = bytearray(bitmap_blocks * BLOCK_SIZE)
        for block in used:
            bitmap[block // 8] |= 0x80 >> (block % 8)
        now = int(time.time()) + SECONDS_FROM_1904_TO_1970
        header = struct.pack(
            ">2sHIII4I10IQ32x", SIGNATURE, VERSION, UNMOUNTED_CLEANLY, 0, 0, now, now, 0, now,
            0, 0, BLOCK_SIZE, total_blocks, total_blocks - len(used), catalog + CATALOG_NODES,
            BLOCK_SIZE, BLOCK_SIZE, FIRST_USER_ID, 0, 1,
        )  # fmt: skip
        header += fork(allocation, bitmap_blocks) + fork(extents, 1) + fork(catalog, CATALOG_NODES)
        header += bytes(2 * 80)  # no attributes file, no startup file
        catalog_tree = header_node(
            1, 1, 2, CATALOG_NODES, 2, CATALOG_KEY_LENGTH, CASE_FOLDING, BIG_KEYS | VARIABLE_INDEX_KEYS
        )
        catalog_tree += node(LEAF_NODE, 1, [root_folder_record(now), root_thread_record()])
        for offset, data in (
            (VOLUME_HEADER_OFFSET, header),
            (allocation * BLOCK_SIZE, bytes(bitmap)),
            (extents * BLOCK_SIZE, header_node(0, 0, 0, 1, 1, EXTENTS_KEY_LENGTH, 0, BIG_KEYS)),
            (catalog * BLOCK_SIZE, catalog_tree),
            (total_blocks * BLOCK_SIZE - VOLUME_HEADER_OFFSET, header),
        ):
            disk.seek(offset)
            disk.write(data)
