"""Attention and transformer building blocks: scaled dot-product attention
(``pytorvane.transformer.sdpa``) and the classic layers of
``pytorvane.transformer.classic_layers`` (patch embedding, layout formats)."""
