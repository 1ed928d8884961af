"""The suite's shared fixtures live in the support package (tests/support/,
importable through pytest.ini's pythonpath)."""

pytest_plugins = ("support.fixtures", "support.lanes")
