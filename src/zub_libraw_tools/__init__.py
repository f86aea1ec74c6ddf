"""Command-line tools on zub_libraw: identify, preview, develop and catalogue raw files."""

# The native part (_native) is built into the installed package; a source tree put first
# on PYTHONPATH (the fast loop in CONTRIBUTING.md) finds it there.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
