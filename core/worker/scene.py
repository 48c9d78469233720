"""The layered 2.5D scene movie."""
