"""Prints what the qelt module exports (the example application comes with the builder)."""
import qelt

print(qelt.__doc__)
for name in qelt.__all__:
    print(" ", name)
