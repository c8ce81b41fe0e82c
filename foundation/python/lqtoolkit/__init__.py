"""The rendering toolkit from Python.

lqtoolkit.foundation holds the foundation library's tokens and diagnostics
(liblqFoundation), lqtoolkit.vx the rendering library's instancer and its
token set (libvx). Importing this package loads neither library.
"""
