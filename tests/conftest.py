"""The suite's fixtures; the helpers they and the tests share are in `helpers`."""

import subprocess
import sys

import pytest
from helpers import CLASS_NAMES, class_info


@pytest.fixture(params=CLASS_NAMES)
def srm_class(request):
    return class_info(request.param)


@pytest.fixture(scope="session")
def matplotlib_config(tmp_path_factory):
    """A config folder of the tests' own, its font cache built once up front: a
    first run that builds it says so on stderr, which the tests read."""
    folder = tmp_path_factory.mktemp("matplotlib")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MPLCONFIGDIR", str(folder))
        subprocess.run(
            [sys.executable, "-c", "import matplotlib.font_manager"], capture_output=True, timeout=600
        )
        yield
