"""Wrong verdicts, for checking the self-test itself: with --broken-verdict
the harness judges with one of these, and its self-test must then fail.
Each one replaces a function of verdict.py for the whole run."""

import verdict


def previous_taken_for_new():
    """The previous image counts as the new one."""
    described = verdict.described

    def broken(content, image, previous):
        return (verdict.Outcome.NEW, "") if content == previous else described(content, image, previous)

    verdict.described = broken


def success_line_ignored():
    """A cut planned during the run is judged as one before the success line,
    whatever its console shows."""
    judge = verdict.judge

    def broken(trial, *arguments):
        if trial.moment == verdict.Moment.DURING_RUN:
            trial.success_seen, trial.exit_status = False, None
        judge(trial, *arguments)

    verdict.judge = broken


BROKEN_VERDICTS = {
    "previous-taken-for-new": previous_taken_for_new,
    "success-line-ignored": success_line_ignored,
}
