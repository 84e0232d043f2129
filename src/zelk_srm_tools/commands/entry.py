"""The entry points of the console scripts `zelk-srm` and `zelk-srm-batch`.

Importing the programs takes a good part of a second (NumPy, the module), and a
Ctrl-C or SIGTERM meanwhile would print a traceback from some import or end the
process without a word. So the first thing each entry point does, before it
imports anything heavy, is to make either signal end the process at once with
its exit status (130, 143) and one line: nothing has been written yet. The
program then takes the signals over (`parser.begin`) to clean up after itself.
"""

import os
import signal


def end_at_once(program):
    """Ctrl-C and SIGTERM end the process now, with one line on stderr."""

    def handler(signum, frame):
        try:
            os.write(2, f"{program}: interrupted; nothing was written\n".encode())
        finally:
            os._exit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, handler)


def segment():
    end_at_once("zelk-srm")
    from .single import main

    return main()


def batch():
    end_at_once("zelk-srm-batch")
    from .batch.main import main

    return main()
