"""k-means clustering with distances computed by quantum circuits."""
