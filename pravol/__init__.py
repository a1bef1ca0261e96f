"""Reconstruction of galaxy surveys from redshift space to real space."""

import sys as _sys


def _source_folder_message():
    """The message for an import that found this folder of a clone, which
    holds no compiled module, rather than the installed package; None when
    this folder is not such a source folder."""
    import importlib.machinery
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    names = os.listdir(here)
    built = any(name.startswith("_pravol") and name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
                for name in names)
    root = os.path.dirname(here)
    if built or not os.path.isfile(os.path.join(root, "pyproject.toml")):
        return None
    return (f"pravol is being imported from its source folder {here}, which holds no compiled _pravol module "
            f"and shadows any installed pravol: run Python from another folder than {root}, or install the "
            f"package (pip install {root}) and then leave the clone's root")


try:
    from . import _pravol
except ImportError:
    _message = _source_folder_message()
    if _message is None:
        raise
    raise ImportError(_message, name=__name__) from None
from ._pravol import *  # noqa: F401,F403

__version__ = "0.1.0"

# The compiled module registers its io submodule as pravol._pravol.io; make it
# importable as pravol.io as well.
if hasattr(_pravol, "io"):
    io = _pravol.io
    _sys.modules.setdefault(__name__ + ".io", io)


class NeighbourAverage:
    """The Gaussian average of values over the valid neighbours of each object.

    average: the averaged value of each object, float64, shape (n_objects,);
    n_neighbours: the valid neighbours averaged, uint32, shape (n_objects,);
    n_realizations_averaged: the sum of their valid realizations, uint32,
    shape (n_objects,).
    """

    __slots__ = ("_average", "_n_neighbours", "_n_realizations_averaged")

    def __init__(self, average, n_neighbours, n_realizations_averaged):
        self._average = average
        self._n_neighbours = n_neighbours
        self._n_realizations_averaged = n_realizations_averaged

    @property
    def average(self):
        return self._average

    @property
    def n_neighbours(self):
        return self._n_neighbours

    @property
    def n_realizations_averaged(self):
        return self._n_realizations_averaged

    def __repr__(self):
        return f"NeighbourAverage(n_objects={len(self._average)})"
