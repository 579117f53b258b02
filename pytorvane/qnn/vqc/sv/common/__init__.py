"""Machine-flavour-independent parts of state-vector circuits."""
