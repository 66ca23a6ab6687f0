"""The library's own messages reach Python's logging at the level of their
severity: error, warning, info."""

import logging
import os

import numpy as np
import pytest

import kyt

MISALIGNED = (b"{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\nKYT_BinarySize = 8 ;\r\nDim_1 = 2 ;\r\n"
              b"Dim_2 = 1 ;\r\nDataType = FloatValue ;\r\n}\n" + bytes(8))


def device(path):
    """No file of its own: the device that reads as empty."""
    return os.devnull


def torn_tail(path):
    with kyt.File(str(path), "w") as f:
        f.write(1, np.ones((2, 3), np.float32))
    with open(path, "ab") as f:
        f.write(b"{\r\nKYT_Data")
    return path


def misaligned(path):
    path.write_bytes(MISALIGNED)
    return path


@pytest.mark.parametrize("make,level,words", [
    (device, logging.ERROR, "is a pipe or device"),
    (torn_tail, logging.WARNING, "ends in an incomplete block"),
    (misaligned, logging.INFO, "INFO: Reading the file"),
])
def test_library_messages_are_logged_at_their_level(tmp_path, caplog, make, level, words):
    path = make(tmp_path / "f.kyt")
    caplog.set_level(logging.INFO, logger="kyt")
    try:
        with kyt.File(str(path)) as f:
            f.blocks()
    except kyt.KytError:
        pass
    said = [r for r in caplog.records if r.name == "kyt" and words in r.getMessage()]
    assert said, [(r.levelname, r.getMessage()) for r in caplog.records]
    assert {r.levelno for r in said} == {level}
