"""Units of length as the programs name them, from the spellings ImageJ and OME use."""

# Each unit's size in metres.
UNITS = {"m": 1.0, "cm": 1e-2, "mm": 1e-3, "um": 1e-6, "nm": 1e-9, "pm": 1e-12}
SPELLINGS = {
    "micron": "um",
    "microns": "um",
    "micrometer": "um",
    "micrometre": "um",
    "µm": "um",  # MICRO SIGN
    "μm": "um",  # GREEK SMALL LETTER MU
    "\\u00b5m": "um",  # as ImageJ escapes it in a TIFF's description
    "nanometer": "nm",
    "millimeter": "mm",
    "centimeter": "cm",
    "meter": "m",
    "metre": "m",
}


def unit_name(text):
    """A unit as the programs name it ("um" for micron, µm, ...), or None for none
    they know (pixel, inch, an empty text)."""
    if not isinstance(text, str):
        return None
    name = text.strip()
    name = SPELLINGS.get(name.lower(), SPELLINGS.get(name, name))
    return name if name in UNITS else None


def in_unit(size, unit, wanted):
    """`size` in `unit` converted to the unit `wanted`, to 12 digits: what the
    conversion adds beyond them (2000 nm as 1.9999999999999998 µm) is noise."""
    if unit == wanted:
        return size
    return float(f"{size * UNITS[unit] / UNITS[wanted]:.12g}")
