"""Outputs: their names (`naming`), whose they are and whether they are current
(`provenance`, `ownership`), and writing an outcome with its label image and
table (`writing`)."""
