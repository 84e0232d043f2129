"""Computing, with no files: the levels rule (`levels`), segmentation and the
connected areas of equal value (`areas`), one segmentation's outcome
(`outcome`), measuring labelled areas (`regions`), and the public functions
`segment`, `label` (`functions`) and `measure` (`measure`)."""
