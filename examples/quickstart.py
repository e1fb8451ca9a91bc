"""Quick start: shows that morvek is installed (the channel example grows with the package)."""
import morvek

print("morvek", morvek.__version__)
