"""A case that says what its parts saw when it fails, and where the
pictures a test takes go."""

import os
import tempfile

_screenshots = None


def screenshots_folder():
    """Where a test's screenshots go: HALVERN_SCREENSHOT_DIR (CTest names
    the build's), else a folder of this run's own made in the temporary
    folder, which a name fixed there would let another user take first;
    kept, for the pictures to be looked at."""
    global _screenshots
    if _screenshots is None:
        _screenshots = os.environ.get("HALVERN_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="halvern-shots-")
    return _screenshots


class ReportsWhenItFails:
    """For a test case with a `report()` of what its parts saw: `run_case`
    runs a case's body, and prints that report when the body fails."""

    def run_case(self, body):
        try:
            body()
        except Exception:
            print(self.report(), flush=True)
            raise
