import sys

from .commands import segment

sys.exit(segment())
