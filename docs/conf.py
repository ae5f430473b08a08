"""Sphinx configuration of the velmora manual: ``make docs`` builds it into build/docs.

Why Sphinx with autodoc and numpydoc: the package's docstrings follow NumPy's
docstring convention (Parameters, Returns, Raises, Notes), the format its
physicist users read every day in NumPy and SciPy, and numpydoc renders exactly
that. autodoc imports the built, installed extension (``make build-python``), so
the API reference is generated from the code that runs and cannot drift from it.
The build treats every warning as an error (``-W``), which also catches a
docstring whose numpydoc sections are malformed, and checks every
cross-reference (``-n``, nitpicky).

The tutorials are scripts in docs/tutorials/, run by sphinx-gallery at every
build: the pages in docs/auto_tutorials/ (generated, not tracked) show each
script with its printed output and its figures, so every number and plot in
them comes from the code as it stands.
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
    "sphinx_gallery.gen_gallery",
]

# Small grids keep every tutorial to a second or two: the whole set runs at
# every build, in CI too. Scripts run in file-name order; a failing script
# fails the build. matplotlib draws off screen (Agg).
sphinx_gallery_conf = {
    "examples_dirs": "tutorials",
    "gallery_dirs": "auto_tutorials",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "abort_on_example_error": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
}

# The manual is reStructuredText; docs/README.md is for readers of the tree.
source_suffix = {".rst": "restructuredtext"}
exclude_patterns = ["README.md", "tutorials/*", "auto_tutorials/*.py", "auto_tutorials/*.ipynb"]
root_doc = "index"

# autodoc: members in source order, signatures with their annotations, and
# nothing private. numpydoc: the methods are listed by autodoc's :members:,
# so numpydoc adds no member tables of its own.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# velmora.plot names matplotlib's Axes only for type checkers (matplotlib is
# optional and imported lazily): the alias lets autodoc resolve the signature.
autodoc_type_aliases = {"Axes": "matplotlib.axes.Axes"}

html_theme = "alabaster"
html_title = f"velmora {release}"
html_static_path: list[str] = []

# Cross-references are checked (nitpicky): a role that names no velmora
# object, page or label is an error. Types from NumPy, the standard library
# and the package's private aliases that appear in annotated signatures have
# no pages of their own here, and are not looked up.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|collections|typing|os|pathlib|concurrent|dask|matplotlib)(\..*)?"),
    (r"py:class", r"[A-Z][A-Za-z]*Array|Hoppings|Pattern|Parameter|PathOrFile|MatrixByVector|Vector|Field|Real"),
    (r"py:class", r"velmora\._[a-z_]+\..*"),
]


def _reserved_page_names(app, env, added, changed, removed):
    # Sphinx writes its own search.html, genindex.html and py-modindex.html
    # over a page of the same name, silently; refuse such a page.
    clash = sorted(name for name in env.found_docs if name in ("search", "genindex", "py-modindex"))
    if clash:
        raise RuntimeError(f"page name(s) {clash} would be overwritten by Sphinx's own pages: rename them")
    return []


def setup(app):
    app.connect("env-get-outdated", _reserved_page_names)
