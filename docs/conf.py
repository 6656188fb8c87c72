"""Sphinx configuration of the quorvale documentation.

Build it with ``bash scripts/build_docs.sh``: the script installs the pinned tools of
docs/requirements.txt and the quorvale wheel into a virtual environment of its own, builds the
pages with warnings as errors, runs every example (the doctests, the gallery scripts and the
command-line sessions) and checks the internal links.
"""

from __future__ import annotations

import atexit
import builtins
import os
import shutil
import sys
import tempfile
from importlib import metadata

import quorvale

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "_ext"))
# The gallery scripts and the command-line sessions draw without a display.
os.environ.setdefault("MPLBACKEND", "Agg")

project = "quorvale"
author = "the quorvale developers"
copyright = "the quorvale developers"
release = metadata.version("quorvale")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
    "quorvale_docs",
]

exclude_patterns = ["_build", "requirements.txt", "examples/README.rst", "performance/*.py"]
templates_path: list[str] = []
html_static_path = ["_static"]
html_css_files = ["quorvale.css"]
default_role = "code"
primary_domain = "py"
pygments_style = "sphinx"

# Every cross-reference must resolve (nitpicky mode): a broken internal link fails the build.
# Names of other libraries are not looked up (no network, so no inventories of theirs).
nitpicky = True
_BUILTINS = "|".join(name for name in dir(builtins) if not name.startswith("_"))
_OTHER_LIBRARIES = "|".join(
    ["numpy", "np", "npt", "pandas", "pd", "pyarrow", "pa", "polars", "geopandas", "shapely"]
    + ["networkx", "scipy", "matplotlib", "dask", "distributed", "pyproj", "os", "collections"]
    + ["typing", "pathlib", "dataclasses"]
)
nitpick_ignore_regex = [
    (r"py:.*", rf"({_BUILTINS})"),
    (r"py:.*", rf"({_OTHER_LIBRARIES})(\..*)?"),
]

# The API reference: signatures without type hints (the numpydoc sections say the types), members
# in source order.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = False

# Doctests: each page (and each group on it) runs in a new, empty scratch folder, so the files
# that its examples write land there and the examples may use plain relative names.
doctest_global_setup = """
import os as _os, shutil as _shutil, tempfile as _tempfile
_docs_previous_folder = _os.getcwd()
_docs_scratch_folder = _tempfile.mkdtemp(prefix="quorvale-doctest-")
_os.chdir(_docs_scratch_folder)
import numpy as np
import pandas as pd
import quorvale
import quorvale as qv
"""
doctest_global_cleanup = """
_os.chdir(_docs_previous_folder)
_shutil.rmtree(_docs_scratch_folder, ignore_errors=True)
"""
import doctest

# Exception messages are compared too (the errors page shows real messages); runs of blanks
# count as one, as pandas pads some lines of its frames with blanks.
doctest_default_flags = (
    doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.DONT_ACCEPT_TRUE_FOR_1
)

# The gallery: every example runs at each build and fails it when it raises.
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"plot_",
    "run_stale_examples": True,
    "download_all_examples": False,
    "write_computation_times": False,
    "remove_config_comments": True,
    "show_signature": False,
    "reset_modules": ("matplotlib",),
    "image_srcset": [],
    "thumbnail_size": (400, 300),
    "within_subsection_order": "FileNameSortKey",
}

# Figures on the pages (``.. plot::``) and the performance chart are drawn at build time. The
# snippets run in a scratch folder that holds demo.qvn, as ``quorvale demo`` writes it.
_PLOT_FOLDER = tempfile.mkdtemp(prefix="quorvale-plots-")
atexit.register(shutil.rmtree, _PLOT_FOLDER, True)
quorvale.demo_network().write(os.path.join(_PLOT_FOLDER, "demo.qvn"))
plot_working_directory = _PLOT_FOLDER
plot_pre_code = "import numpy as np\nimport matplotlib.pyplot as plt\nimport quorvale as qv\n"
plot_rcparams = {"figure.figsize": (6.4, 5.2)}
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]

html_theme = "pydata_sphinx_theme"
html_title = f"quorvale {release}"
html_show_sourcelink = False
html_last_updated_fmt = None
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars = {
    "index": [],
    "getting_started": [],
    "file_format": [],
    "performance": [],
    "releasing": [],
}
