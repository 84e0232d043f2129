"""zelk-srm --sweep: its table and figure, the suggestion in one line, the
refusals, and nothing of the user's replaced or left half-written."""

import json

import numpy as np
import pytest
from helpers import main_here, run_command, write_image
from images import objects_in_noise

pytest.importorskip("matplotlib")
pytest.importorskip("skimage")
from zelk_srm_tools import io as files
from zelk_srm_tools import sweep
from zelk_srm_tools.commands import single, sweeping
from zelk_srm_tools.io import tables
from zelk_srm_tools.outputs import naming

pytestmark = pytest.mark.usefixtures("matplotlib_config")
QS = ["--q", "2", "--q", "16", "--q", "128", "--q", "1024"]


@pytest.fixture
def image(tmp_path):
    image = objects_in_noise((60, 80), count=6, seed=5)
    write_image(tmp_path / "cells.png", image)
    return image


def here(tmp_path, *args):
    return main_here(single.main, tmp_path, *args)


def test_writes_the_table_and_the_marked_figure_and_says_the_suggestion(tmp_path, image):
    done = run_command("zelk-srm", "cells.png", "--sweep", *QS, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    found = sweep(image, [2, 16, 128, 1024], workers=1)
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"suggested Q = {found.suggested:g}: ")
    assert lines[1:] == ["  table -> cells_sweep.csv", "  figure -> cells_sweep.png"]
    text = (tmp_path / "cells_sweep.csv").read_text()
    assert text == tables.csv_text(found.table)
    assert text.splitlines()[0] == "q,areas,ari_next,vi_next,stable"
    mark = files.read_mark(tmp_path / "cells_sweep.png")
    assert mark["kind"] == "sweep" and mark["table"] == tables.digest(text)
    assert mark["qs"] == ["2", "16", "128", "1024"] and mark["source name"] == "cells.png"
    # a later batch takes neither for an input: the figure by its mark and name
    assert naming.is_output_stem("cells_sweep")


@pytest.mark.parametrize(
    "qs", [["1e308", "1e300"], ["5e-324", "1.7976931348623157e308"]], ids=["huge", "extremes"]
)
def test_q_values_at_the_ends_of_the_doubles_are_swept_and_drawn(tmp_path, image, qs):
    done = run_command("zelk-srm", "cells.png", "--sweep", "--q", qs[0], "--q", qs[1], cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert files.read_mark(tmp_path / "cells_sweep.png")["kind"] == "sweep"


@pytest.mark.parametrize(
    "out, table, figure",
    [
        ("results", "results/cells_sweep.csv", "results/cells_sweep.png"),
        ("run.csv", "run.csv", "run.png"),
        ("run.png", "run.csv", "run.png"),
    ],
)
def test_out_names_a_folder_the_table_or_the_figure(tmp_path, image, out, table, figure):
    (tmp_path / "results").mkdir()
    assert here(tmp_path, "cells.png", "--sweep", *QS, "--out", out) == 0
    assert (tmp_path / table).is_file() and files.read_mark(tmp_path / figure)["kind"] == "sweep"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--labels"], "--sweep and --labels exclude each other: a sweep writes its own table and figure"),
        (["--table"], "--sweep and --table exclude each other"),
        (["--no-figure"], "--sweep and --no-figure exclude each other"),
        (["--q", "32"], "--q: a sweep compares the results at neighbouring Q: give two or more Q values"),
        (["--q", "0", "--q", "8"], "--q: a swept Q must be a positive finite number, not 0.0"),
        (["--out", "run.txt"], "run.txt: with --sweep, name a folder, or the table (.csv) or figure (.png)"),
        (["--out", "cells.png"], "figure cells.png would replace the input cells.png"),
    ],
)
def test_refusals_are_one_line_and_write_nothing(tmp_path, image, capsys, args, message):
    assert here(tmp_path, "cells.png", "--sweep", *args) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cells.png"]


def test_a_time_series_is_refused_with_a_way_to_sweep_one_frame(tmp_path, capsys):
    import tifffile

    tifffile.imwrite(
        tmp_path / "movie.tif", np.zeros((3, 8, 8), np.uint8), imagej=True, metadata={"axes": "TYX"}
    )
    assert here(tmp_path, "movie.tif", "--sweep") == 2
    assert (
        "sweep one of its time points from Python: zelk_srm_tools.sweep(series[t])" in capsys.readouterr().err
    )


@pytest.mark.parametrize("name", ["cells_sweep.csv", "cells_sweep.png"])
def test_a_users_file_in_the_place_of_either_is_never_replaced(tmp_path, image, capsys, name):
    (tmp_path / name).write_text("mine")
    assert here(tmp_path, "cells.png", "--sweep", *QS) == 2
    assert "move it away or name another file" in capsys.readouterr().err
    assert (tmp_path / name).read_text() == "mine"


def test_a_run_stopped_between_the_figure_and_the_table_leaves_outputs_the_next_run_replaces(
    tmp_path, image, monkeypatch, capsys
):
    assert here(tmp_path, "cells.png", "--sweep", *QS) == 0
    first = (tmp_path / "cells_sweep.csv").read_text()

    def stopped(*args):
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        patch.setattr(tables, "write_table", stopped)
        assert here(tmp_path, "cells.png", "--sweep", "--q", "4", "--q", "64") == 130
    assert "interrupted; nothing half-written is left" in capsys.readouterr().err
    # the new figure names the old table, which is still whole, as its earlier one
    mark = files.read_mark(tmp_path / "cells_sweep.png")
    assert (tmp_path / "cells_sweep.csv").read_text() == first
    assert mark["earlier table"] == tables.digest(first) and mark["qs"] == ["4", "64"]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".zelk")]
    assert here(tmp_path, "cells.png", "--sweep", "--q", "4", "--q", "64") == 0
    assert json.loads(json.dumps(files.read_mark(tmp_path / "cells_sweep.png")))["table"] == tables.digest(
        (tmp_path / "cells_sweep.csv").read_text()
    )


def test_an_interrupted_sweep_writes_nothing(tmp_path, image, monkeypatch, capsys):
    def stopped(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(sweeping.sweeps, "run", stopped)
    assert here(tmp_path, "cells.png", "--sweep") == 130
    assert capsys.readouterr().err == "zelk-srm: interrupted; nothing half-written is left\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cells.png"]


def test_a_volume_is_swept_and_a_flat_image_gives_one_stable_range(tmp_path, capsys):
    volume = objects_in_noise((12, 30, 30), count=4, seed=2)
    write_image(tmp_path / "vol.tif", volume, metadata={"axes": "ZYX"})
    write_image(tmp_path / "flat.png", np.full((20, 20), 9, np.uint8))
    assert here(tmp_path, "vol.tif", "--sweep", "--q", "4", "--q", "64", "--q", "1024") == 0
    assert here(tmp_path, "flat.png", "--sweep", "--q", "1", "--q", "10", "--q", "100") == 0
    out = capsys.readouterr().out
    assert "suggested Q = 10: the middle of the widest stable range, Q = 1..100" in out
    assert files.read_mark(tmp_path / "vol_sweep.png")["kind"] == "sweep"
