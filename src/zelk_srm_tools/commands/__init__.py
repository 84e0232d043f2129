"""The two commands: `zelk-srm` (`single`) for one image or volume, with its
figure (`figure`), and `zelk-srm-batch` (`batch`) for many; what they share
(`parser`), and their entry points (`entry`)."""
