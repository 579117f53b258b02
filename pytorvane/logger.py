"""The package's logger, ``logging.getLogger("pytorvane")``; the package
configures no handler (that is the application's choice)."""

import logging

__all__ = ["logger"]

logger = logging.getLogger("pytorvane")
