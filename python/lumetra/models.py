"""The host model classes that the native core builds from transcript records.

The core imports each class by name on first use and always calls it with positional arguments.
"""
