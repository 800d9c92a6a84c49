"""zorvane: fast computer vision for Python with a C++ core."""

from .zorvane import *  # noqa: F401,F403
from .zorvane import __all__, __version__  # noqa: F401
