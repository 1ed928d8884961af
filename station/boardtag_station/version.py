"""The station's version: the kit's (meson.build's project version)."""

VERSION = "0.1.0"
