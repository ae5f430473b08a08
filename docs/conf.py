"""Sphinx configuration of the velmora manual: ``make docs`` builds it into build/docs.

Why Sphinx with autodoc and numpydoc: the package's docstrings follow NumPy's
docstring convention (Parameters, Returns, Raises, Notes), the format its
physicist users read every day in NumPy and SciPy, and numpydoc renders exactly
that. autodoc imports the built, installed extension (``make build-python``), so
the API reference is generated from the code that runs and cannot drift from it.
The build treats every warning as an error (``-W``), which also catches a
docstring whose numpydoc sections are malformed.
"""

import velmora

project = "velmora"
author = "the velmora developers"
copyright = "the velmora developers"
version = release = velmora.__version__
language = "en"

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
]

# The manual is reStructuredText; docs/README.md is for readers of the tree.
source_suffix = {".rst": "restructuredtext"}
exclude_patterns = ["README.md"]
root_doc = "index"

# autodoc: members in source order, signatures with their annotations, and
# nothing private. numpydoc: the methods are listed by autodoc's :members:,
# so numpydoc adds no member tables of its own.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "alabaster"
html_title = f"velmora {release}"
html_static_path: list[str] = []
