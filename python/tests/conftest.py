import os

# The extension exposes its private helper wrappers (zorvane.zorvane._testing)
# only when this is set before the first import.
os.environ.setdefault("ZORVANE_TEST_HOOKS", "1")

import pytest  # noqa: E402


@pytest.fixture(scope="session")
def hooks():
    import zorvane

    return zorvane.zorvane._testing

