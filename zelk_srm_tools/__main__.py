import sys

from .segment_command import main

sys.exit(main())
