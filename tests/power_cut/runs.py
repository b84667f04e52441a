"""The guest tests' runs, as the lease-break and shared-folder tests judge
them: one boot makes every run, and says of each the tool's output as
"@@tool" lines, then one line of the run that starts with the test's tag.
Every other "@@" line is the boot's own: a mount, a server. A daemon that a
test starts, in the guest or beside it, and that ended or never served, is
said as "@@daemon NAME WHAT", then its last log lines as "@@daemon-log
LINE"."""

import argparse
import collections
import concurrent.futures

from guest import KERNELS

# One boot makes every run of a kernel, under TCG.
BOOT_TIMEOUT = 900
TOOL = "@@tool "
DAEMON = "@@daemon "
DAEMON_LOG = "@@daemon-log "


def guest_lines(console):
    """The console's "@@" lines, each stripped."""
    return [line.strip() for line in console.splitlines() if line.startswith("@@")]


def judge_runs(version, lines, tag, judge_run, judge_other):
    """(the runs' counts by place, failures) for one boot's lines.
    judge_run(line) gives, for a line of a run, (its place, the columns it
    counts in, what failed or None); judge_other(line), for any other line
    but the tool's and a daemon's, what failed or None. A failure is (the
    first column of a run that did not hold, or None where the trial itself
    went wrong, what to say of it); a run's ends with what the tool said."""
    counts = collections.defaultdict(collections.Counter)
    failures = []
    tool_said = []
    for line in lines:
        if line.startswith(TOOL):
            tool_said.append(line[len(TOOL) :])
        elif line.startswith(tag):
            place, columns, failure = judge_run(line)
            counts[place]["runs"] += 1
            counts[place].update(columns)
            if failure:
                said = "".join("\n  the tool: " + said for said in tool_said)
                failures.append((columns[0], "Linux %s, %s (%s)%s" % (version, failure, line, said)))
            tool_said = []
        elif line.startswith(DAEMON):
            failures.append((None, "Linux %s: %s; its last log lines:" % (version, line[len(DAEMON) :])))
        elif line.startswith(DAEMON_LOG):
            failures.append((None, "  " + line[len(DAEMON_LOG) :]))
        else:
            failure = judge_other(line)
            if failure:
                failures.append((None, "Linux %s: %s" % (version, failure)))
    return counts, failures


def table_head(cells, columns):
    """A table's head: the cells that name a row, then the counts."""
    return ["| " + " | ".join(cells + list(columns)) + " |", "|" + " --- |" * len(cells) + " ---: |" * len(columns)]


def table_row(cells, count, columns):
    return "| " + " | ".join(list(cells) + [str(count[column]) for column in columns]) + " |"


def guest_test_options(description, work):
    """A parser of the options that every such test takes; work says what
    the work folder holds."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for " + work)
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernels", default=",".join(KERNELS), help="comma-separated, of %s" % ", ".join(KERNELS))
    parser.add_argument("--accel", choices=("tcg", "kvm"), default="tcg",
                        help="qemu's accelerator: tcg emulates, kvm needs /dev/kvm")
    return parser


def on_each_kernel(kernels, boot):
    """boot(kernel) for every kernel at once; what each gave, in their order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
        return list(pool.map(boot, kernels))
