"""The Python names of the feature types against the core's table ``FEATURE_TYPES``, read from
its header as text: the same count, and the same values standing for one another (a name
ending in _ALT or _ALT2 is a synonym of the name without it, and synonyms have equal rows)."""

import re
from pathlib import Path

import pytest

from scoutgrid.feature_types import FeatureType

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def core_table():
    """The value and the row of every entry of the core's table, and the count it declares."""
    headers = sorted(ROOT.glob("env/**/feature_types.hpp"))
    if not headers:
        pytest.skip(f"no env/**/feature_types.hpp under {ROOT}: the source tree is not here")
    (header,) = headers
    text = header.read_text()
    count = int(re.search(r"FEATURE_TYPE_COUNT\s*=\s*(\d+)\s*;", text).group(1))
    table = text.split("FEATURE_TYPES = {{", 1)[1].split("}};", 1)[0]
    rows = {
        int(value): " ".join(row.split())
        for value, row in re.findall(r"/\*\s*(\d+)\s*\*/\s*\{([^}]*)\}", table)
    }
    return count, rows


def groups(members):
    """The values that stand for one another, as a set of frozensets."""
    by_key = {}
    for key, value in members:
        by_key.setdefault(key, set()).add(value)
    return {frozenset(values) for values in by_key.values()}


def test_python_and_the_core_have_the_same_feature_types(core_table):
    count, rows = core_table
    assert sorted(rows) == list(range(count)), "the core's table lists other values than 0..n-1"
    assert [member.value for member in FeatureType] == list(range(count))


def test_python_synonyms_are_the_cores_equal_rows(core_table):
    _, rows = core_table
    python = groups((re.sub(r"_ALT\d*$", "", member.name), member.value) for member in FeatureType)
    core = groups((row, value) for value, row in rows.items())
    assert python == core
