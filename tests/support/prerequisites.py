"""What a test does when the machine lacks something it needs (root,
/dev/fuse, a build, a board kernel, a package): under make test, which sets
BOARDKIT_MAKE_TEST=1 and promises everything, the test fails; run by hand,
it is skipped and says what is missing."""

import os

import pytest

MAKE_TEST_VARIABLE = "BOARDKIT_MAKE_TEST"


def under_make_test():
    return os.environ.get(MAKE_TEST_VARIABLE) == "1"


def lacking(why, variable=None):
    """Ends the test for want of something: a failure under make test, or
    when the environment variable that names the missing thing is set (a
    build named by its variable must be there); a skip otherwise."""
    if under_make_test():
        pytest.fail(f"{why} (make test runs every test)", pytrace=False)
    if variable and os.environ.get(variable):
        pytest.fail(f"{why} ({variable} is set)", pytrace=False)
    pytest.skip(why)
