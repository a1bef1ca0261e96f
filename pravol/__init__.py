"""Reconstruction of galaxy surveys from redshift space to real space."""

from . import _pravol
from ._pravol import *  # noqa: F401,F403

__version__ = "0.1.0"
