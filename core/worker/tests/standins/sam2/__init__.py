"""Stand-in for the selection package: finds the solid-colour shapes of a picture (see shapes.py)."""
