"""Command-line tools on zub_libraw: identify, preview, develop and catalogue raw files."""
