"""What every layer of the package shares, and nothing else: the rules of what SRM
takes (`rules`), the checks of arrays (`arrays`), units of length (`units`) and
digests (`digests`). These modules import NumPy at most: neither the compiled
module nor any file format."""
