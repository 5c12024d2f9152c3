"""Placeholder until the engine demo lands."""
import lv_debug_engine as lde

print(lde.Position(1.0, 2.0, 0))
