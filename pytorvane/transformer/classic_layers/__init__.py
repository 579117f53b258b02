"""Classic transformer layers: patch embedding (``layer``) and the tensor
layout enumeration it uses (``format``)."""
