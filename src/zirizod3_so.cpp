// The shared library's own translation unit; QelMain comes from qel_core.
