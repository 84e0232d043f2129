import sys

from .commands.entry import segment

sys.exit(segment())
