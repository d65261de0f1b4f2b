// The shared library's own translation unit; QelMain comes from the driver layer.
