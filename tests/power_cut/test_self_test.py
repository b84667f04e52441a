"""The self-test's own verdict on what the harness flagged: it must not hang
on where a timed cut fell, and it must miss nothing that a right harness
flags. No guest runs here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from power_cut import self_test_misses  # noqa: E402
from verdict import Moment, Outcome, Trial  # noqa: E402
from writers import RIGHT_UNDER_REPLAY, WRONG_UNDER_REPLAY, WRONG_WRITERS  # noqa: E402

FLAGGED = ("flagged",)


def trial(writer, moment, failures=(), success_seen=False, exit_status=None, outcome=Outcome.PREVIOUS):
    return Trial("ext4", writer, moment, success_seen=success_seen, exit_status=exit_status, outcome=outcome, failures=failures)


def right_harness(writer):
    """What a right harness gives for one wrong writer: its cut after the
    success line flagged, a timed cut before the line that is not, the cut
    on the success line flagged, and a flagged replayed state."""
    return [
        trial(writer, Moment.AFTER_SUCCESS, FLAGGED, success_seen=True),
        trial(writer, Moment.DURING_RUN),
        trial(writer, Moment.DURING_RUN, FLAGGED, success_seen=True),
        trial(writer, Moment.REPLAYED, FLAGGED),
        trial(writer, Moment.REPLAYED),
    ]


def right_run():
    trials = [t for writer in WRONG_WRITERS for t in right_harness(writer)]
    trials += [trial(writer, Moment.REPLAYED, FLAGGED) for writer in WRONG_UNDER_REPLAY]
    trials += [trial(writer, Moment.REPLAYED) for writer in RIGHT_UNDER_REPLAY]
    return trials


def replaced(trials, index, **changes):
    changed = list(trials)
    fields = dict(vars(changed[index]), **changes)
    changed[index] = Trial(**fields)
    return changed


class SelfTestMisses(unittest.TestCase):
    def test_a_right_harness_passes_wherever_the_timed_cut_fell(self):
        trials = right_run()
        self.assertEqual(self_test_misses(trials), [])
        # The timed cut came after the success line, and was flagged.
        self.assertEqual(self_test_misses(replaced(trials, 1, success_seen=True, failures=FLAGGED)), [])
        # A writer that ends without its success line is flagged at its end.
        self.assertEqual(self_test_misses(replaced(trials, 2, success_seen=False, exit_status=1)), [])

    def test_what_a_broken_harness_gives_is_missed(self):
        trials = right_run()
        replay_wrong = len(WRONG_WRITERS) * len(right_harness(""))
        cases = (
            ("after success", replaced(trials, 0, failures=()), "flagged in 0 of 1"),
            ("timed cut after the line", replaced(trials, 1, success_seen=True), "not flagged"),
            ("cut on the line", replaced(trials, 2, failures=()), "not flagged"),
            ("no cut after the line", replaced(trials, 2, success_seen=False, failures=()), "no cut came after"),
            ("replayed", replaced(trials, 3, failures=()), "not flagged"),
            ("broken trial", replaced(trials, 4, outcome=Outcome.BROKEN, failures=FLAGGED), "gave no outcome"),
            ("wrong under replay", replaced(trials, replay_wrong, failures=()), "not flagged"),
            ("right under replay", replaced(trials, replay_wrong + 1, failures=FLAGGED), "a right order was flagged"),
            ("not run", [t for t in trials if t.writer != RIGHT_UNDER_REPLAY[0]], "not run"),
        )
        for name, broken, miss in cases:
            with self.subTest(name):
                misses = self_test_misses(broken)
                self.assertEqual(len(misses), 1, misses)
                self.assertIn(miss, misses[0])


if __name__ == "__main__":
    unittest.main()
