"""Fixtures shared by the whole suite: simulated boards, and a check that the
machine can run them at all (root and /dev/fuse)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import paths  # noqa: E402

sys.path.insert(0, paths.SIM_DIR)

from boardsim import Board  # noqa: E402


def _why_no_board():
    if os.geteuid() != 0:
        return "the simulated board needs root (namespaces and FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "the simulated board needs /dev/fuse"
    return None


def pytest_collection_modifyitems(config, items):
    reason = _why_no_board()
    if reason:
        skip = pytest.mark.skip(reason=reason)
        for item in items:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def build_dir():
    return paths.BUILD_DIR


@pytest.fixture(scope="session")
def build_arm_dir():
    return paths.BUILD_ARM_DIR


@pytest.fixture(scope="session")
def build_san_dir():
    return paths.BUILD_SAN_DIR


@pytest.fixture
def make_board():
    """make_board(**Board keywords) -> a running Board, closed after the test."""
    boards = []

    def make(**kw):
        kw.setdefault("build_dir", paths.BUILD_DIR)
        board = Board(**kw)
        boards.append(board)
        return board

    yield make
    for board in reversed(boards):
        board.close()


@pytest.fixture
def board(make_board):
    """A fresh default board: eth0, /dev/i2c-3, update script "exit:0"."""
    return make_board()
