"""The writers a trial runs in the guest: the tool, the wrong writers the
harness must flag, and orders of syncs to measure beside the tool.

busybox's sync takes files: "sync -d" is fdatasync, "sync" fsync, and
"sync ." syncs the folder.
"""

from host import MIB
from package import BLOCK, IMAGE_FIRST_BLOCK
from verdict import SUCCESS

NEW_IMAGE_SIZE = 24 * MIB


def cut_image(size):
    """A shell command that writes the first size bytes of the package's
    image, a whole number of blocks, to its standard output."""
    return "dd if=tempdir/winflash.fd bs=%d skip=%d count=%d 2>/dev/null" % (BLOCK, IMAGE_FIRST_BLOCK, size // BLOCK)


CUT_IMAGE = cut_image(NEW_IMAGE_SIZE)
DONE = ' && echo "%s"' % SUCCESS.decode()
# The tool's own kind of name, so that a left-over one is judged as the tool's.
TEMPORARY = "BIOSRom.bin.$$-1.tmp"


def shell_writer(body):
    return "#!/bin/sh\n" + body + "\n"


def tools_order(hold):
    """The tool's order of syncs around the rename, with a named temporary;
    with hold, the previous image is held open from before the rename until
    the new one is synced under its final name, and the folder synced
    after that."""
    held, let_go = ("exec 3<BIOSRom.bin && ", "exec 3<&- && ") if hold else ("", "")
    return (
        "%s >%s && sync -d %s && %smv %s BIOSRom.bin && sync BIOSRom.bin && %ssync ."
        % (CUT_IMAGE, TEMPORARY, TEMPORARY, held, TEMPORARY, let_go)
        + DONE
    )


NEW_FILE = CUT_IMAGE + " >BIOSRom.bin.new"
WRITERS = {
    "tool": shell_writer("exec /brindlecast"),
    # The wrong writers. This one exits with status 1 and changes nothing.
    "never-succeeds": shell_writer("exit 1"),
    # Truncates the previous image and writes over it, with no sync. The
    # truncation is synced at once, as a journal may commit it before the
    # data, so that a cut during the run finds the image cut short.
    "in-place": shell_writer(": >BIOSRom.bin && sync BIOSRom.bin && " + CUT_IMAGE + " >BIOSRom.bin" + DONE),
    # Writes a new file and renames it over the previous image, with no sync.
    "rename-no-sync": shell_writer(NEW_FILE + " && mv BIOSRom.bin.new BIOSRom.bin" + DONE),
    # The tool's order without holding the previous image: on FAT32 a disk
    # that reorders writes may free the previous image's clusters before it
    # names the new image.
    "unheld-order": shell_writer(tools_order(hold=False)),
    "held-order": shell_writer(tools_order(hold=True)),
}
# Wrong in every way a cut shows, in order or replayed.
WRONG_WRITERS = ("never-succeeds", "in-place", "rename-no-sync")
# Wrong only on a disk that reorders writes: flagged by the replay alone.
WRONG_UNDER_REPLAY = ("unheld-order",)
# The same order with the hold, which the replay must not flag.
RIGHT_UNDER_REPLAY = ("held-order",)

# Orders of syncs, for measuring what each file system needs (--recipes),
# each named after its steps. The temporary is BIOSRom.bin.new, so a
# left-over one shows as a stray name everywhere.
RECIPE_STEPS = {
    "datasync": "sync -d BIOSRom.bin.new",
    "rename": "mv BIOSRom.bin.new BIOSRom.bin",
    "file": "sync BIOSRom.bin",
    "folder": "sync .",
}


def recipe(name):
    """The writer whose steps, after the new file is written, the name
    gives in their order."""
    return " && ".join([NEW_FILE] + [RECIPE_STEPS[step] for step in name.split("-")]) + DONE


RECIPES = {
    name: recipe(name)
    for name in ("datasync-rename-folder", "datasync-rename-file", "datasync-rename-file-folder", "rename-file-folder")
}
WRITERS.update({name: shell_writer(body) for name, body in RECIPES.items()})
