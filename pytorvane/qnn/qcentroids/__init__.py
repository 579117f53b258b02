"""k-means clustering with distances computed by quantum circuits.

Entry point: ``QCentroids.QCentroids`` (module ``QCentroids``, which loads
the SDK v2 and matplotlib); the distance circuits are in ``circuit``."""
