"""A case that says what its parts saw when it fails."""


class ReportsWhenItFails:
    """For a test case with a `report()` of what its parts saw: `run_case`
    runs a case's body, and prints that report when the body fails."""

    def run_case(self, body):
        try:
            body()
        except Exception:
            print(self.report(), flush=True)
            raise
